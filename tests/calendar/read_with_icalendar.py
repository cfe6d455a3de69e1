# Reads the iCalendar parts of a mail with the python icalendar library, as another calendar
# program would, and prints what it found as JSON: method and the VEVENT's main properties.
import email
import json
import sys

import icalendar

message = email.message_from_bytes(sys.stdin.buffer.read())
found = []
for part in message.walk():
    if part.get_content_type() not in ("text/calendar", "application/ics"):
        continue
    calendar = icalendar.Calendar.from_ical(part.get_payload(decode=True))
    for event in calendar.walk("VEVENT"):
        found.append({
            "type": part.get_content_type(),
            "params_method": part.get_param("method"),
            "method": str(calendar.get("METHOD")),
            "uid": str(event.get("UID")),
            "sequence": int(event.get("SEQUENCE")),
            "status": str(event.get("STATUS")),
            "organizer": str(event.get("ORGANIZER")),
            "attendees": [str(a) + "|" + a.params.get("PARTSTAT", "")
                          for a in (event.get("ATTENDEE") if isinstance(event.get("ATTENDEE"), list)
                                    else [event.get("ATTENDEE")] if event.get("ATTENDEE") else [])],
            "summary": str(event.get("SUMMARY")),
            "start": event.decoded("DTSTART").isoformat(),
        })
print(json.dumps(found))
