# Reads a calendar file with python's icalendar as another calendar program would and prints, as
# JSON, the occurrences of its timed events that start before TO and end after FROM (UTC,
# "YYYYMMDDTHHMMSSZ"), sorted: [start, end, summary], instants as "YYYY-MM-DDTHH:MM:SSZ". dateutil
# steps each rule in the wall-clock time of the event's zone, its start the first occurrence as
# RFC 5545 says (see from_start); EXDATE takes occurrences out and an event with a RECURRENCE-ID
# stands in for the occurrence it names.
# Arguments: FILE FROM TO.
import itertools
import json
import sys
from datetime import datetime

import icalendar
import pytz
from dateutil import rrule

from expand_with_icalendar import from_start


def utc(text):
    return pytz.utc.localize(datetime.strptime(text, "%Y%m%dT%H%M%SZ"))


def text(instant):
    return instant.astimezone(pytz.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def zone_of(event, own_zones):
    start = event.decoded("DTSTART")
    if not isinstance(start, datetime):
        sys.exit("an all-day event")
    tzid = event["DTSTART"].params.get("TZID")
    if tzid in own_zones:
        return own_zones[tzid]
    if tzid:
        return pytz.timezone(tzid)
    if start.tzinfo is None:
        sys.exit("floating start")
    return pytz.utc


def main():
    path, lo, hi = sys.argv[1], utc(sys.argv[2]), utc(sys.argv[3])
    with open(path, encoding="utf-8-sig") as f:
        calendar = icalendar.Calendar.from_ical(f.read())
    own_zones = {str(tz["TZID"]): tz.to_tz() for tz in calendar.walk("VTIMEZONE")
                 if str(tz["TZID"]) not in pytz.all_timezones_set}
    events = calendar.walk("VEVENT")
    overrides = {(str(e["UID"]), e.decoded("RECURRENCE-ID").astimezone(pytz.utc)): e
                 for e in events if "RECURRENCE-ID" in e}
    found = []

    def add(start, end, summary):
        if start < hi and end > lo:
            found.append([text(start), text(end), summary])

    for event in events:
        if "RECURRENCE-ID" in event:
            add(event.decoded("DTSTART"), event.decoded("DTEND"), str(event["SUMMARY"]))
            continue
        zone = zone_of(event, own_zones)
        start = event.decoded("DTSTART").astimezone(zone)
        length = event.decoded("DTEND") - event.decoded("DTSTART")
        recur = event.get("RRULE")
        if recur is None:
            add(start, start + length, str(event["SUMMARY"]))
            continue
        recur = icalendar.vRecur(recur)
        if "UNTIL" in recur:
            until = recur["UNTIL"][0]
            if isinstance(until, datetime) and until.tzinfo is not None:
                recur["UNTIL"] = [until.astimezone(zone).replace(tzinfo=None)]
        naive = start.replace(tzinfo=None)
        excluded = set()
        exdates = event.get("EXDATE")
        for group in exdates if isinstance(exdates, list) else [exdates] if exdates else []:
            excluded.update(value.dt.astimezone(pytz.utc) for value in group.dts)
        apart, rule = from_start(rrule.rrulestr(recur.to_ical().decode(), dtstart=naive), naive)
        for step in itertools.chain(apart, rule or []):
            instant = zone.localize(step, is_dst=False).astimezone(pytz.utc)
            if instant >= hi:
                break
            if instant in excluded or (str(event["UID"]), instant) in overrides:
                continue
            add(instant, instant + length, str(event["SUMMARY"]))
    print(json.dumps(sorted(found)))


main()
