// The calendar window, built out by its own part.

export function CalendarWindow() {
  return <div class="calendar" />;
}
