// A stand-in for the desktop host's script message handler: records every
// body the page posts and answers with the envelope the host would send.

export type Body = Record<string, unknown>;
export type Answer = { value: unknown } | { error: string } | { raw: unknown };

export function install_fake_desktop(
  respond: (body: Body) => Answer | Promise<Answer> = () => ({ value: null }),
): Body[] {
  const posted: Body[] = [];
  window.webkit = {
    messageHandlers: {
      ovmail: {
        postMessage: async (body: Body) => {
          posted.push(body);
          const answer = await respond(body);
          if ('raw' in answer) return answer.raw;
          if ('error' in answer) return JSON.stringify({ ok: false, error: answer.error });
          return JSON.stringify({ ok: true, value: answer.value });
        },
      },
    },
  };
  return posted;
}

export function remove_fake_desktop(): void {
  delete window.webkit;
  delete window.__ovmailEvent;
}
