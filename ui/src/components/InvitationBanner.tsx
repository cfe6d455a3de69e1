// The banner of a message that carries a calendar object: what it is, and the answers to it.
import { useEffect, useState } from 'preact/hooks';
import { calendarApi } from '../lib/api';
import { error_text } from '../lib/bridge';
import type { InvitationInfo, Partstat } from '../lib/types';
import { Icon } from './Icon';
import type { MessageRef } from './ReaderPane';
import './InvitationBanner.css';

const ANSWERS: readonly (readonly [Partstat, string])[] = [
  ['ACCEPTED', 'Accepter'],
  ['TENTATIVE', 'Peut-être'],
  ['DECLINED', 'Refuser'],
];

export const OUTDATED = 'Message dépassé : votre agenda contient une version plus récente de ce rendez-vous.';

function reply_verb(partstat: string): string {
  if (partstat === 'ACCEPTED') return 'a accepté';
  if (partstat === 'DECLINED') return 'a refusé';
  return 'a répondu peut-être';
}

export function InvitationBanner({ where, onDone }: { where: MessageRef; onDone: (text: string) => void }) {
  const [info, set_info] = useState<InvitationInfo | null>(null);
  const [sending, set_sending] = useState(false);
  const [error, set_error] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    set_info(null);
    set_error(null);
    calendarApi.invitation(where.account, where.folder, where.uid).then(
      (answer) => current && set_info(answer),
      () => current && set_info(null),
    );
    return () => {
      current = false;
    };
  }, [where.account, where.folder, where.uid]);

  if (!info) return null;
  const event = info.event;
  const cancel = info.method === 'CANCEL';
  const outdated = info.outdated === true;

  const answer = async (partstat: Partstat, label: string) => {
    set_sending(true);
    set_error(null);
    try {
      await calendarApi.respond(where.account, where.folder, where.uid, partstat);
      set_info({ ...info, myStatus: partstat, inAgenda: !cancel });
      onDone(cancel ? "Retiré de l'agenda" : `Réponse envoyée : ${label.toLowerCase()}`);
    } catch (e) {
      set_error(error_text(e));
      // An answer that could not be sent is not given: show what the calendar now holds.
      calendarApi.invitation(where.account, where.folder, where.uid).then(
        (answer) => answer && set_info(answer),
        () => undefined,
      );
    }
    set_sending(false);
  };

  if (cancel) {
    return (
      <div class="invite cancelled">
        <div class="invite-top">
          <Icon name="calendar" />
          <div class="invite-what">
            <strong>{`Réunion annulée : ${event.summary}`}</strong>
            <div>{info.when}</div>
          </div>
        </div>
        {outdated ? <div class="invite-outdated muted small">{OUTDATED}</div> : null}
        {info.inAgenda && !outdated ? (
          <div class="invite-buttons">
            <button type="button" disabled={sending} onClick={() => void answer('DECLINED', 'Retirer')}>
              Retirer de mon agenda
            </button>
          </div>
        ) : null}
        {error ? <div class="error small">{error}</div> : null}
      </div>
    );
  }

  if (info.method === 'REPLY') {
    const who = event.attendees[0];
    return (
      <div class="invite">
        <div class="invite-top">
          <Icon name="calendar" />
          <div class="invite-what">
            <strong>{`${who ? who.name || who.email : ''} ${reply_verb(who ? who.partstat : '')}`}</strong>
            <div>{`${event.summary} · ${info.when}`}</div>
          </div>
        </div>
      </div>
    );
  }

  return (
    <div class="invite">
      <div class="invite-top">
        <Icon name="calendar" />
        <div class="invite-what">
          <strong>{event.summary}</strong>
          <div>{info.when}</div>
          {event.location ? <div>{`Lieu : ${event.location}`}</div> : null}
          {event.organizerEmail ? <div>{`Organisé par ${event.organizerName || event.organizerEmail}`}</div> : null}
        </div>
      </div>
      {outdated ? (
        <div class="invite-outdated muted small">{OUTDATED}</div>
      ) : (
        <div class="invite-buttons">
          {ANSWERS.map(([partstat, label]) => (
            <button
              key={partstat}
              type="button"
              class={info.myStatus === partstat ? 'on' : ''}
              disabled={sending}
              onClick={() => void answer(partstat, label)}
            >
              {label}
            </button>
          ))}
          {sending ? (
            <span class="muted small">Envoi de la réponse…</span>
          ) : info.myStatus && info.myStatus !== 'NEEDS-ACTION' ? (
            <span class="muted small">Déjà répondu, vous pouvez changer d'avis.</span>
          ) : null}
        </div>
      )}
      {error ? <div class="error small">{error}</div> : null}
    </div>
  );
}
