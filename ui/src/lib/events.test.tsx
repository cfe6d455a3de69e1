import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { install_fake_desktop, remove_fake_desktop } from '../test/fake_desktop';

afterEach(remove_fake_desktop);

describe('useEvent', () => {
  it('calls the latest handler while the view is up, and none once it is taken down', async () => {
    install_fake_desktop();
    vi.resetModules();
    const { useEvent } = await import('./events');
    const heard: string[] = [];
    function View({ tag }: { tag: string }) {
      useEvent('mail-sent', (account) => heard.push(`${tag}:${String(account)}`));
      return null;
    }
    const host = document.createElement('div');
    act(() => render(<View tag="first" />, host));
    window.__ovmailEvent!('mail-sent', '"a"');
    act(() => render(<View tag="second" />, host));
    window.__ovmailEvent!('mail-sent', '"b"');
    act(() => render(null, host));
    window.__ovmailEvent!('mail-sent', '"c"');
    expect(heard).toEqual(['first:a', 'second:b']);
  });
});
