import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import type { InvitationInfo } from '../lib/types';
import { new_event } from '../views/calendar/model';
import { install_fake_desktop, remove_fake_desktop } from '../test/fake_desktop';
import { InvitationBanner, OUTDATED } from './InvitationBanner';

let host: HTMLDivElement;
afterEach(() => {
  act(() => render(null, host));
  host.remove();
  remove_fake_desktop();
});

describe('InvitationBanner', () => {
  it('says that a mail older than the stored event is outdated, and offers no answer to it', async () => {
    const info = (method: string, outdated: boolean): InvitationInfo => ({
      method,
      event: { ...new_event(new Date(2030, 11, 5, 14), null), uid: 'u@x', summary: 'Comité', organizerEmail: 'alice@example.com' },
      when: 'jeudi 5 décembre 2030, 14:00 à 15:00',
      myStatus: 'ACCEPTED',
      inAgenda: true,
      outdated,
    });
    const cases: [string, boolean, string[]][] = [
      ['REQUEST', false, ['Accepter', 'Peut-être', 'Refuser']],
      ['REQUEST', true, []],
      ['CANCEL', false, ['Retirer de mon agenda']],
      ['CANCEL', true, []],
    ];
    for (const [method, outdated, buttons] of cases) {
      install_fake_desktop(() => ({ value: info(method, outdated) }));
      host = document.body.appendChild(document.createElement('div'));
      act(() => render(<InvitationBanner where={{ account: 'a', folder: 'INBOX', uid: 1 }} onDone={() => undefined} />, host));
      for (let i = 0; i < 5 && !host.querySelector('.invite'); i++) await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
      const what = `${method} ${outdated}`;
      expect([...host.querySelectorAll('.invite button')].map((b) => b.textContent), what).toEqual(buttons);
      expect(host.querySelector('.invite-outdated')?.textContent ?? null, what).toBe(outdated ? OUTDATED : null);
      act(() => render(null, host));
      host.remove();
      remove_fake_desktop();
    }
    host = document.body.appendChild(document.createElement('div'));
  });
});
