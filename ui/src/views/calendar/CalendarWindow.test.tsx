// The calendar window's day list as the month moves away from the picked day and back, against
// a back-end whose answers the test releases in the order it wants.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Occurrence } from '../../lib/types';
import { install_fake_desktop, remove_fake_desktop } from '../../test/fake_desktop';
import { CalendarWindow } from './CalendarWindow';
import { new_event } from './model';

const at = (month: number, day: number, hour: number) => new Date(2026, month, day, hour);
const occurrence = (summary: string, start: Date): Occurrence => {
  const event = { ...new_event(start, null), uid: summary, summary };
  return { event, start: event.start, end: event.end };
};

// Today is Wednesday 16 December 2026, the day picked at start.
const REVIEW = occurrence('Revue de budget', at(11, 16, 14));

interface Pending {
  from: number;
  to: number;
  release: () => void;
}

/** Each `cal_between` is answered from the stored list as it was when asked, once released. */
function backend(stored: Occurrence[]) {
  const pending: Pending[] = [];
  install_fake_desktop((body) => {
    if (body.command !== 'cal_between') return { value: [] };
    const { from, to } = JSON.parse(String(body.args)) as { from: number; to: number };
    const answer = stored.filter((o) => Date.parse(o.start) < to && Date.parse(o.end) > from);
    return new Promise((resolve) => pending.push({ from, to, release: () => resolve({ value: answer }) }));
  });
  return pending;
}

async function settle() {
  for (let i = 0; i < 4; i++) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

let host: HTMLElement;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(at(11, 16, 10));
  host = document.createElement('div');
  document.body.append(host);
});
afterEach(() => {
  act(() => render(null, host));
  host.remove();
  remove_fake_desktop();
  vi.useRealTimers();
});

const day_list = () => [
  host.querySelector('.day-list h2')?.textContent,
  ...[...host.querySelectorAll('.day-list .occ-title')].map((title) => title.textContent),
];
const click = async (selector: string) => {
  act(() => host.querySelector<HTMLElement>(selector)!.click());
  await settle();
};
const NEXT = '.cal-head .icon-btn[title="Mois suivant"]';
const PREVIOUS = '.cal-head .icon-btn[title="Mois précédent"]';

describe('CalendarWindow day list', () => {
  it('shows the events of the picked day whatever month is shown', async () => {
    const stored = [occurrence('Veille', at(11, 15, 9)), REVIEW, occurrence('Lendemain', at(11, 17, 9)), occurrence('Vœux', at(12, 5, 10))];
    const pending = backend(stored);
    const release_all = async () => {
      for (const call of pending.splice(0)) call.release();
      await settle();
    };
    act(() => render(<CalendarWindow />, host));
    await settle();
    await release_all();
    expect(day_list()).toEqual(['mercredi 16 décembre', 'Revue de budget']);
    // January's grid begins on 28 December, February's on 26 January, November's ends on 6 December.
    const steps: [string, string][] = [
      [NEXT, 'janvier 2027'],
      [NEXT, 'février 2027'],
      [PREVIOUS, 'janvier 2027'],
      [PREVIOUS, 'décembre 2026'],
      [PREVIOUS, 'novembre 2026'],
    ];
    for (const [button, month] of steps) {
      await click(button);
      await release_all();
      expect(host.querySelector('.cal-head h1')?.textContent, month).toBe(month);
      expect(day_list(), month).toEqual(['mercredi 16 décembre', 'Revue de budget']);
    }

    // Away from its month, the day's list follows the calendar's changes too.
    stored.splice(stored.indexOf(REVIEW), 1, occurrence('Revue déplacée', at(11, 16, 16)));
    act(() => window.__ovmailEvent!('calendar-changed', 'null'));
    await settle();
    await release_all();
    expect(day_list()).toEqual(['mercredi 16 décembre', 'Revue déplacée']);
  });

  it('never shows what the day\'s list held or was answered before the month moved on', async () => {
    const stored = [REVIEW];
    const pending = backend(stored);
    const is_day = (call: Pending) => call.to - call.from < 2 * 86_400_000;
    const release = async (which: (call: Pending) => boolean) => {
      for (const call of pending.filter(which)) {
        pending.splice(pending.indexOf(call), 1);
        call.release();
      }
      await settle();
    };
    const empty = ['mercredi 16 décembre'];
    act(() => render(<CalendarWindow />, host));
    await settle();
    await release(() => true);

    // Asked in January, the day's answer comes after the event went and the month moved back and forth.
    await click(NEXT);
    const late = pending.find(is_day)!;
    stored.length = 0;
    await click(PREVIOUS);
    await click(NEXT);
    await release((call) => call !== late);
    await release(() => true);
    expect(day_list()).toEqual(empty);

    // What the day's list held is not shown again before its next answer.
    stored.push(REVIEW);
    act(() => window.__ovmailEvent!('calendar-changed', 'null'));
    await settle();
    await release(() => true);
    expect(day_list()).toEqual([...empty, 'Revue de budget']);
    stored.length = 0;
    await click(PREVIOUS);
    await release(() => true);
    await click(NEXT);
    expect(day_list()).toEqual(empty);
    await release(() => true);
    expect(host.querySelector('.day-list .muted')?.textContent).toMatch(/^Rien de prévu\./);
  });
});
