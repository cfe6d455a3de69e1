// One occurrence in the agenda and in the calendar's day lists.
import { time_text } from '../../lib/format';
import type { Occurrence } from '../../lib/types';
import './OccurrenceButton.css';

export function OccurrenceButton({
  occurrence,
  color,
  onOpen,
}: {
  occurrence: Occurrence;
  color: string;
  onOpen: (occurrence: Occurrence) => void;
}) {
  const event = occurrence.event;
  return (
    <button
      type="button"
      class="occ"
      style={{ '--c': color }}
      title={event.location || event.summary}
      onClick={() => onOpen(occurrence)}
    >
      <span class="occ-time">
        {event.allDay
          ? 'Journée'
          : `${time_text(Date.parse(occurrence.start))} – ${time_text(Date.parse(occurrence.end))}`}
      </span>
      <span class="occ-title">
        {event.rrule ? <span title="Répété">↻ </span> : null}
        {event.summary || '(sans titre)'}
      </span>
      {event.location ? <span class="occ-place">{event.location}</span> : null}
      {occurrence.notice ? <span class="occ-notice">{occurrence.notice}</span> : null}
    </button>
  );
}
