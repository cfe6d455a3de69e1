import { afterEach, describe, expect, it } from 'vitest';
import { install_fake_desktop, remove_fake_desktop, type Answer } from '../test/fake_desktop';
import { confirm_dialog, open_external, reader_link_allowed } from './system';

afterEach(remove_fake_desktop);

const DELETE = { title: 'Corbeille', kind: 'warning' as const, okLabel: 'Supprimer', cancelLabel: 'Annuler' };

describe('confirm_dialog', () => {
  it.each<[string, Answer, boolean]>([
    ['the OK button', { value: 'Supprimer' }, true],
    ['the Cancel button', { value: 'Annuler' }, false],
    ['another answer', { value: 'Oui' }, false],
    ['a failed dialog', { error: 'no display' }, false],
  ])('answers %s as %s', async (_name, answer, expected) => {
    const posted = install_fake_desktop(() => answer);
    expect(await confirm_dialog('Supprimer ce message ?', DELETE)).toBe(expected);
    expect(posted).toEqual([
      {
        window: 'message_box',
        message: 'Supprimer ce message ?',
        title: 'Corbeille',
        kind: 'warning',
        okLabel: 'Supprimer',
        cancelLabel: 'Annuler',
      },
    ]);
  });
});

describe('links', () => {
  it.each([
    ['https://exemple.fr/a', true, true],
    ['HTTP://exemple.fr', true, true],
    ['mailto:a@b.fr', true, true],
    ['tel:+33100000000', false, true],
    ['http:exemple.fr', true, false],
    ['ftp://exemple.fr', false, false],
    ['file:///etc/passwd', false, false],
    ['javascript:alert(1)', false, false],
    ['/chemin/local', false, false],
  ])('%s: the reader passes it %s, the opener opens it %s', async (url, reader, opener) => {
    expect(reader_link_allowed(url)).toBe(reader);
    const posted = install_fake_desktop();
    const opened = open_external(url).then(
      () => true,
      () => false,
    );
    expect(await opened).toBe(opener);
    expect(posted).toEqual(opener ? [{ window: 'open_external', url }] : []);
  });
});
