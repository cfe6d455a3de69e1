// The sidebar's banner for a newer version: what it brings, and the buttons to install it now
// or put it off until the next start.
import { decimal_text } from '../../lib/format';
import type { UpdateState } from './store';
import { DOWNLOADING } from './use_update';

const EXPLANATION = "Installation en une minute, l'application redémarre ensuite.";

/** "Installer", with the announced size in megabytes when there is one: "Installer (14.2 Mo)". */
export const install_label = (size_mb: number) => (size_mb !== 0 ? `Installer (${decimal_text(size_mb)} Mo)` : 'Installer');

interface UpdateBannerProps {
  update: UpdateState;
  on_install: () => void;
  on_later: () => void;
}

export function UpdateBanner({ update, on_install, on_later }: UpdateBannerProps) {
  const { info, status, dismissed } = update;
  if (!info || info.version === dismissed) return null;
  const downloading = status === DOWNLOADING;
  const failed = status !== null && status !== '' && !downloading;
  return (
    <div class="update" role="status">
      <strong class="update-title">ORVELO Mail {info.version} est disponible</strong>
      <div class={failed ? 'update-text error' : 'update-text'}>{status || EXPLANATION}</div>
      {info.notes.length > 0 && (
        <ul class="update-notes">
          {info.notes.slice(0, 3).map((note, index) => (
            <li key={index}>{note}</li>
          ))}
        </ul>
      )}
      <div class="update-buttons">
        <button type="button" class="primary" disabled={downloading} onClick={on_install}>
          {downloading ? DOWNLOADING : install_label(info.sizeMb)}
        </button>
        <button type="button" onClick={on_later}>
          Plus tard
        </button>
      </div>
    </div>
  );
}
