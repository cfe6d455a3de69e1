# Reads a calendar file with python's icalendar, as another calendar program would (a leading
# byte-order mark honoured), and prints, as JSON, the UIDs of the events of each top-level
# component it finds, in order.
import json
import sys

import icalendar

with open(sys.argv[1], encoding="utf-8-sig") as f:
    text = f.read()
components = icalendar.Calendar.from_ical(text, multiple=True)
print(json.dumps([[str(event.get("UID")) for event in component.walk("VEVENT")]
                  for component in components]))
