// A message in a window of its own: the reader pane with the window's own flag, move and
// delete handling; every change is told to the other windows by "mail-changed".
import { useEffect, useRef, useState } from 'preact/hooks';
import '../../components/pieces.css';
import { ReaderPane } from '../../components/ReaderPane';
import { mailApi } from '../../lib/api';
import { error_text, framework } from '../../lib/bridge';
import { emit } from '../../lib/events';
import type { AccountInfo, Folder, MessageView } from '../../lib/types';
import { open_compose_window } from '../../lib/windows';
import './MessageWindow.css';

const TOAST_MS = 3000;

export function MessageWindow({ query }: { query: URLSearchParams }) {
  const account = query.get('account') ?? '';
  const folder = query.get('folder') ?? '';
  const uid = Number(query.get('uid') ?? '0');
  const [view, set_view] = useState<MessageView | null>(null);
  const [error, set_error] = useState<string | null>(null);
  const [info, set_info] = useState<AccountInfo | null>(null);
  const [targets, set_targets] = useState<Folder[]>([]);
  const [toast, set_toast] = useState<string | null>(null);
  const [item, set_item] = useState({ seen: true, flagged: query.get('flagged') === '1' });
  const toast_timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const show_toast = (text: string) => {
    set_toast(text);
    clearTimeout(toast_timer.current);
    toast_timer.current = setTimeout(() => set_toast(null), TOAST_MS);
  };
  const changed = () => emit('mail-changed', { account, folder, newMessages: 0 });

  useEffect(() => {
    mailApi.message(account, folder, uid).then(
      (message) => {
        set_view(message);
        framework.set_title(message?.subject || '(sans objet)').catch(() => undefined);
      },
      (failure: unknown) => set_error(error_text(failure)),
    );
    mailApi.accounts().then(
      (list) => set_info((list ?? []).find((entry) => entry.id === account) ?? null),
      () => undefined,
    );
    mailApi.folders(account).then(
      (list) => set_targets((list ?? []).filter((entry) => entry.path !== folder)),
      () => undefined,
    );
    if (query.get('seen') !== '1') {
      mailApi.setFlags(account, folder, [uid], 'seen', true).then(changed, () => undefined);
    }
    return () => clearTimeout(toast_timer.current);
  }, []);

  const then_close = (command: Promise<unknown>) =>
    command.then(
      async () => {
        await changed().catch(() => undefined);
        await framework.close_window();
      },
      (failure: unknown) => show_toast(error_text(failure)),
    );

  const set_flag = (flag: 'seen' | 'flagged') => {
    const on = !item[flag];
    mailApi.setFlags(account, folder, [uid], flag, on).then(
      () => {
        set_item((before) => ({ ...before, [flag]: on }));
        void changed();
      },
      (failure: unknown) => show_toast(error_text(failure)),
    );
  };

  return (
    <div class="message-window">
      <ReaderPane
        view={view}
        account={info}
        loading={view === null && error === null}
        error={error}
        item={item}
        folders={targets}
        isDraft={false}
        where={{ account, folder, uid }}
        onCompose={(mode) =>
          void open_compose_window([
            ['mode', mode],
            ['account', account],
            ['folder', folder],
            ['uid', uid],
          ])
        }
        onToggleSeen={() => set_flag('seen')}
        onToggleFlag={() => set_flag('flagged')}
        onDelete={() => void then_close(mailApi.remove(account, folder, [uid]))}
        onMove={(target) => void then_close(mailApi.move(account, folder, [uid], target))}
        onOpenAttachment={(index) =>
          mailApi.openAttachment(account, folder, uid, index).catch((failure: unknown) => show_toast(error_text(failure)))
        }
        onSaveAttachment={(index) =>
          mailApi.saveAttachment(account, folder, uid, index).then(
            (saved) => saved && show_toast('Pièce jointe enregistrée'),
            (failure: unknown) => show_toast(error_text(failure)),
          )
        }
        onInfo={show_toast}
      />
      {toast && <div class="toast">{toast}</div>}
    </div>
  );
}
