import { describe, expect, it } from 'vitest';
import type { AccountInfo, ReplyContext } from '../../lib/types';
import {draft_without_signature, signature_text, attachments_line, autosave_empty, build_draft, from_draft, from_new, from_recovery, from_reply, is_recovery_draft, merge_loaded, new_message_id, nothing_written, quote_toggle_label, recovery_draft, add_files, type ComposeAttachment, type Message,} from './model';

const MESSAGE_ID = /^<[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}@orvelo-mail>$/;

const account = (id: string, signature = ''): AccountInfo => ({
  id,
  name: `Compte ${id}`,
  email: `${id}@exemple.fr`,
  displayName: '',
  signature,
  color: '#2456d6',
});
const empty: Message = { account: 'a', to: [], cc: [], bcc: [], subject: '', quote: '', attachments: [] };
const file = (path: string, size: number): ComposeAttachment => ({
  id: path,
  name: path.split('/').pop() ?? path,
  size,
  src: { kind: 'file', path },
});

describe('new message identifiers', () => {
  it('are random version-4 identifiers of this program', () => {
    const first = new_message_id();
    expect(first).toMatch(MESSAGE_ID);
    expect(new_message_id()).not.toBe(first);
  });
});

describe('attachments', () => {
  it.each<[string, number[], string, boolean]>([
    ['one file', [512], '1 pièce jointe · 512 o', false],
    ['two files', [1024, 1024], '2 pièces jointes · 2 Ko', false],
    ['exactly 20 MiB', [20971520], '1 pièce jointe · 20,0 Mo', false],
    ['one byte more', [20971520, 1], '2 pièces jointes · 20,0 Mo', true],
    ['20 million bytes is under the limit', [20000000], '1 pièce jointe · 19,1 Mo', false],
  ])('%s', (_name, sizes, text, too_large) => {
    expect(attachments_line(sizes.map((size, i) => file(`/f${i}`, size)))).toEqual({ text, tooLarge: too_large });
  });

  it('adds each file path once, after those already there', () => {
    const first = add_files([], [{ path: '/a/x.txt', name: 'x.txt', size: 3 }]);
    const stored: ComposeAttachment = { id: 'm0', name: 'x.txt', size: 3, src: { kind: 'message', folder: 'INBOX', uid: 1, index: 0 } };
    const next = add_files([stored, ...first], [
      { path: '/a/x.txt', name: 'x.txt', size: 3 },
      { path: '/a/y.txt', name: 'y.txt', size: 4 },
      { path: '/a/y.txt', name: 'y.txt', size: 4 },
    ]);
    expect(next.map((a) => a.id)).toEqual(['m0', '/a/x.txt', '/a/y.txt']);
  });
});

describe('an empty message', () => {
  // [case, change, skipped by the autosave, closes without asking]
  it.each<[string, Partial<Message>, string, boolean, boolean]>([
    ['nothing at all', {}, '', true, true],
    ['two characters of text', {}, ' ab ', true, true],
    ['three characters of text', {}, 'abc', false, false],
    ['a blank subject', { subject: '   ' }, '', true, true],
    ['a subject', { subject: 'Bonjour' }, '', false, false],
    ['a recipient', { to: ['a@x.fr'] }, '', false, false],
    ['only Cc', { cc: ['a@x.fr'] }, '', false, false],
    ['only Cci', { bcc: ['a@x.fr'] }, '', true, false],
    ['only an attachment', { attachments: [file('/f', 1)] }, '', false, false],
  ])('%s', (_name, change, text, skipped, closes) => {
    const message = { ...empty, ...change };
    expect(autosave_empty(message, text)).toBe(skipped);
    expect(nothing_written(message, text)).toBe(closes);
  });
});

describe('the draft and the autosave record', () => {
  const message: Message = {
    account: 'a',
    to: ['Anne <anne@x.fr>'],
    cc: ['b@x.fr'],
    bcc: ['c@x.fr'],
    subject: 'Re: Devis',
    quote: '<blockquote>avant</blockquote>',
    attachments: [file('/tmp/devis.pdf', 10)],
  };
  const headers = { messageId: '<id@orvelo-mail>', inReplyTo: '<p@x>', references: '<p@x>', replyOf: { folder: 'INBOX', uid: 7 } };

  it('sends the body followed directly by the quote, and attachment sources in order', () => {
    expect(build_draft(message, '<p>Merci</p>', headers)).toEqual({
      account: 'a',
      to: ['Anne <anne@x.fr>'],
      cc: ['b@x.fr'],
      bcc: ['c@x.fr'],
      subject: 'Re: Devis',
      html: '<p>Merci</p><blockquote>avant</blockquote>',
      attachments: [{ kind: 'file', path: '/tmp/devis.pdf' }],
      messageId: '<id@orvelo-mail>',
      inReplyTo: '<p@x>',
      references: '<p@x>',
      replyOf: { folder: 'INBOX', uid: 7 },
    });
  });

  it('keeps the record\'s fields in order and reads it back', () => {
    const record = recovery_draft(message, '<p>Merci</p>', headers);
    expect(Object.keys(record)).toEqual([
      'account', 'to', 'cc', 'bcc', 'subject', 'body', 'quote', 'atts', 'messageId', 'inReplyTo', 'references', 'replyOf',
    ]);
    const parsed: unknown = JSON.parse(JSON.stringify(record));
    expect(is_recovery_draft(parsed)).toBe(true);
    const loaded = from_recovery(record);
    expect(loaded.message).toEqual(message);
    expect(loaded.headers).toEqual(headers);
    expect(loaded).toMatchObject({ body: '<p>Merci</p>', signature: '', copiesShown: true, error: null });
  });

  it.each<[string, unknown]>([
    ['not an object', 'texte'],
    ['a recipient list of numbers', { ...recovery_draft(message, '', headers), to: [1] }],
    ['an attachment without its source', { ...recovery_draft(message, '', headers), atts: [{ id: 'x', name: 'x', size: 1 }] }],
    ['no Message-ID', { ...recovery_draft(message, '', headers), messageId: null }],
  ])('a stored record that is %s is no record', (_name, value) => {
    expect(is_recovery_draft(value)).toBe(false);
  });

  it('a record that is gone gives an empty message with no sender', () => {
    const loaded = from_recovery(null);
    expect(loaded.message).toEqual({ ...empty, account: '' });
    expect(loaded.body).toBe('');
    expect(loaded.headers.messageId).toMatch(MESSAGE_ID);
  });
});

describe('loading by mode', () => {
  const accounts = [account('a', '<p>-- Anne</p>'), account('b')];
  const context: ReplyContext = {
    to: ['Paul <paul@x.fr>'],
    cc: ['zoe@x.fr'],
    subject: 'Re: Devis',
    quoteHtml: '<blockquote>avant</blockquote>',
    inReplyTo: '<p@x>',
    references: '<o@x> <p@x>',
    attachments: [[2, 'devis.pdf', 1200]],
  };

  it.each<[string, string | null, string, string]>([
    ['the account of the address', 'b', 'b', '<p></p>'],
    ['the first account without one', null, 'a', '<p></p><p></p><p>-- Anne</p>'],
    ['an unknown account, without a signature', 'zz', 'zz', '<p></p>'],
  ])('new: %s', (_name, query_account, chosen, body) => {
    const loaded = from_new(accounts, query_account);
    expect(loaded.message.account).toBe(chosen);
    expect(loaded.body).toBe(body);
    expect(loaded.headers.replyOf).toBeNull();
  });

  it.each<['reply' | 'replyAll' | 'forward', boolean, object | null]>([
    ['reply', false, { folder: 'INBOX', uid: 9 }],
    ['replyAll', false, { folder: 'INBOX', uid: 9 }],
    ['forward', true, null],
  ])('%s: quote shown %s, answering %j', (mode, quote_shown, reply_of) => {
    const loaded = from_reply(accounts, { account: 'a', folder: 'INBOX', uid: 9, mode }, context);
    expect(loaded.message).toMatchObject({ account: 'a', to: context.to, cc: context.cc, bcc: [], subject: 'Re: Devis' });
    expect(loaded.message.attachments).toEqual([
      { id: 'm2', name: 'devis.pdf', size: 1200, src: { kind: 'message', folder: 'INBOX', uid: 9, index: 2 } },
    ]);
    expect(loaded.quoteShown).toBe(quote_shown);
    expect(loaded.copiesShown).toBe(true);
    expect(loaded.headers).toMatchObject({ inReplyTo: '<p@x>', references: '<o@x> <p@x>', replyOf: reply_of });
    expect(loaded.headers.messageId).toMatch(MESSAGE_ID);
    expect(loaded.body).toBe('<p></p><p></p><p>-- Anne</p>');
  });

  it('a reply whose context cannot be read keeps the signature, the error and a new Message-ID', () => {
    const loaded = from_reply(accounts, { account: 'a', folder: 'INBOX', uid: 9, mode: 'reply' }, { error: 'Message illisible' });
    expect(loaded).toMatchObject({ error: 'Message illisible', body: '<p></p><p></p><p>-- Anne</p>' });
    expect(loaded.message.to).toEqual([]);
    expect(loaded.headers.messageId).toMatch(MESSAGE_ID);
  });

  it('a continued draft keeps its Message-ID, loses its answered message, and attaches local files', () => {
    const loaded = from_draft('a', {
      to: ['paul@x.fr'],
      cc: [],
      bcc: ['c@x.fr'],
      subject: 'Brouillon',
      html: '<p>Début</p>',
      messageId: '<d1@orvelo-mail>',
      inReplyTo: '<p@x>',
      references: '<p@x>',
      attachments: [{ path: '/tmp/ovm/devis.pdf', name: 'devis.pdf', size: 1200 }],
    });
    expect(loaded.headers).toEqual({ messageId: '<d1@orvelo-mail>', inReplyTo: '<p@x>', references: '<p@x>', replyOf: null });
    expect(loaded.message.attachments).toEqual([
      { id: '/tmp/ovm/devis.pdf', name: 'devis.pdf', size: 1200, src: { kind: 'file', path: '/tmp/ovm/devis.pdf' } },
    ]);
    expect(loaded).toMatchObject({ body: '<p>Début</p>', signature: '', copiesShown: true });
  });

  it('a draft without Message-ID or body gets a new identifier and an empty paragraph', () => {
    const loaded = from_draft('a', {
      to: [], cc: [], bcc: [], subject: '', html: '', messageId: null, inReplyTo: null, references: null, attachments: [],
    });
    expect(loaded.headers.messageId).toMatch(MESSAGE_ID);
    expect(loaded.body).toBe('<p></p>');
  });

  it.each<[boolean, 'forward' | 'reply', string]>([
    [false, 'forward', 'Afficher le message transféré'],
    [true, 'forward', 'Masquer le message transféré'],
    [false, 'reply', "Afficher le message d'origine"],
  ])('quote shown %s in %s: %s', (shown, mode, label) => {
    expect(quote_toggle_label(shown, mode)).toBe(label);
  });
});

describe('what the user wrote while the composer loaded', () => {
  it('is kept after the loaded message', () => {
    const loaded: Message = { ...empty, to: ['paul@x.fr'], subject: 'Re: Devis', attachments: [file('/a', 1)] };
    const typed: Message = { ...empty, to: ['zoe@x.fr', 'paul@x.fr'], bcc: ['c@x.fr'], subject: 'Mon objet', attachments: [file('/a', 1), file('/b', 2)] };
    expect(merge_loaded(loaded, typed)).toEqual({
      ...empty,
      to: ['paul@x.fr', 'zoe@x.fr'],
      bcc: ['c@x.fr'],
      subject: 'Re: Devis',
      attachments: [file('/a', 1), file('/b', 2)],
    });
    expect(merge_loaded({ ...loaded, subject: ' ' }, typed).subject).toBe('Mon objet');
  });
});

describe('the draft the writing assistant is given', () => {
  it.each([
    ['<p>Anne Martin<br>Directrice</p><p>06 00</p>', 'Anne Martin\nDirectrice\n06 00'],
    ['  ', ''],
    ['<div>-- </div>', '--'],
  ])('signature %j reads %j', (html, text) => {
    expect(signature_text(html)).toBe(text);
  });

  it.each([
    [
      'Bonjour,\n\nMerci.\nAnne Martin\nDirectrice', 'Anne Martin\nDirectrice', 'Bonjour,\n\nMerci.'
    ],
    ['Anne Martin écrit\nAnne Martin\nDirectrice', 'Anne Martin\nDirectrice', 'Anne Martin écrit'],
    ['Texte seul', 'Pierre', 'Texte seul'],
    [' Texte ', '', 'Texte'],
  ])('%j without %j is %j', (body, signature, draft) => {
    expect(draft_without_signature(body, signature)).toBe(draft);
  });
});
