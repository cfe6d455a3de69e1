import { render } from 'preact';
import { describe, expect, it } from 'vitest';
import { FOLDER_ICONS, Icon } from './Icon';

describe('Icon', () => {
  it('has a path for every name the views use', () => {
    expect(Object.keys(FOLDER_ICONS).sort()).toEqual(
      [
        'inbox', 'sent', 'drafts', 'trash', 'junk', 'archive', 'flagged', 'folder', 'refresh', 'search', 'star',
        'mail', 'mailOpen', 'move', 'download', 'print', 'open', 'reply', 'replyAll', 'forward', 'compose', 'clip',
        'bullets', 'numbers', 'quote', 'link', 'alignLeft', 'alignCenter', 'clear', 'undo', 'redo', 'gear',
        'calendar', 'spark', 'warn', 'more',
      ].sort(),
    );
  });

  it.each([
    ['inbox', undefined, FOLDER_ICONS.inbox, 'ico'],
    ['refresh', 'spin', FOLDER_ICONS.refresh, 'ico spin'],
    ['nosuch', undefined, FOLDER_ICONS.folder, 'ico'],
    ['toString', undefined, FOLDER_ICONS.folder, 'ico'],
  ])('draws %s (extra %s)', (name, extra, path, classes) => {
    const host = document.createElement('div');
    render(<Icon name={name} extra={extra} />, host);
    const svg = host.querySelector('svg')!;
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
    expect(svg.getAttribute('class')).toBe(classes);
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.querySelector('path')!.getAttribute('d')).toBe(path);
  });
});
