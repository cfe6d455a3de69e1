// The calendar window, built out by its own part.
import './CalendarWindow.css';

export function CalendarWindow() {
  return <div class="calendar" />;
}
