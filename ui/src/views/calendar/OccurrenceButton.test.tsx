import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import type { Occurrence } from '../../lib/types';
import { OccurrenceButton } from './OccurrenceButton';
import { new_event } from './model';

let host: HTMLDivElement;
afterEach(() => {
  act(() => render(null, host));
  host.remove();
});

function shown(occurrence: Occurrence): string | null {
  host = document.createElement('div');
  document.body.append(host);
  act(() => render(<OccurrenceButton occurrence={occurrence} color="#123456" onOpen={() => undefined} />, host));
  return host.querySelector('.occ-notice')?.textContent ?? null;
}

describe('OccurrenceButton', () => {
  const event = { ...new_event(new Date(2026, 11, 15, 9), 'a1'), summary: 'Série', rrule: 'FREQ=DAILY' };
  const occurrence: Occurrence = { event, start: event.start, end: event.end };

  it.each([
    'Trop de répétitions : seules les 1000 premières de cet événement sont montrées sur cette période.',
    'Règle de répétition non prise en charge : seule la première occurrence de cet événement est montrée.',
  ])('shows the notice of its answer, and nothing otherwise: %s', (notice) => {
    expect(shown({ ...occurrence, notice })).toBe(notice);
    act(() => render(null, host));
    host.remove();
    expect(shown(occurrence)).toBeNull();
  });
});
