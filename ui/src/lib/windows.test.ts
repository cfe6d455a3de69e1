import { afterEach, describe, expect, it, vi } from 'vitest';
import { install_fake_desktop, remove_fake_desktop, type Body } from '../test/fake_desktop';
import { open_calendar_window, open_compose_window, open_message_window, open_print_window } from './windows';

afterEach(() => {
  remove_fake_desktop();
  vi.restoreAllMocks();
});

const created = (posted: Body[]) => posted.filter((body) => body.window === 'create');

describe('window openers', () => {
  it.each<[string, () => Promise<string>, Record<string, unknown>]>([
    [
      'composer',
      () => open_compose_window([['mode', 'reply'], ['account', 'a'], ['folder', 'INBOX/Sous dossier'], ['uid', 42]]),
      {
        url: 'index.html?compose=1&mode=reply&account=a&folder=INBOX%2FSous+dossier&uid=42',
        title: 'Nouveau message',
        fileDrop: true,
      },
    ],
    [
      'message',
      () => open_message_window({ account: 'a', folder: 'INBOX', uid: 7, seen: true, flagged: false }),
      {
        url: 'index.html?message=1&account=a&folder=INBOX&uid=7&seen=1&flagged=0',
        title: 'Message',
        fileDrop: false,
      },
    ],
    [
      'print',
      () => open_print_window({ account: 'a', folder: 'INBOX', uid: 7, remote: false }),
      {
        url: 'index.html?print=1&account=a&folder=INBOX&uid=7&remote=0',
        title: 'Imprimer',
        fileDrop: false,
      },
    ],
  ])('opens the %s window with its address and measures', async (kind, open, expected) => {
    const posted = install_fake_desktop();
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    const label = await open();
    expect(label).toMatch(new RegExp(`^${kind === 'composer' ? 'compose' : kind}-\\d+$`));
    expect(created(posted)).toEqual([expect.objectContaining({ window: 'create', label, ...expected })]);
  });

  it('gives windows opened within one millisecond distinct labels', async () => {
    install_fake_desktop();
    vi.spyOn(Date, 'now').mockReturnValue(1_800_000_000_000);
    const labels = await Promise.all([1, 2, 3].map((key) => open_compose_window([['mode', 'recover'], ['key', key]])));
    expect(new Set(labels).size).toBe(3);
    labels.forEach((label) => expect(label).toMatch(/^compose-\d+$/));
  });

  it('focuses an open calendar instead of opening a second', async () => {
    let open = false;
    const posted = install_fake_desktop((body) => {
      if (body.window === 'create') open = true;
      return { value: body.window === 'focus' ? open : null };
    });
    await open_calendar_window();
    await open_calendar_window();
    expect(created(posted)).toEqual([
      {
        window: 'create',
        label: 'calendar',
        url: 'index.html?calendar=1',
        title: 'Agenda',
        width: 1180,
        height: 800,
        minWidth: 760,
        minHeight: 520,
        fileDrop: false,
      },
    ]);
    expect(posted.filter((body) => body.window === 'focus')).toHaveLength(2);
  });
});
