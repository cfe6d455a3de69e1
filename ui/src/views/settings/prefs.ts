// Saving the general tab's preferences. Each save sends all four fields, so a second change made
// before the first save's reload answered would send the first field's old value and undo it.
// The saver keeps the preferences the user asked for (the pending copy), sends one save at a
// time, always the latest pending copy, and drops the pending copy only once a reload made after
// the last save has answered.
import type { Prefs, SettingsView } from '../../lib/types';

export function prefs_of(view: Pick<SettingsView, keyof Prefs>): Prefs {
  return { theme: view.theme, notifications: view.notifications, sound: view.sound, closeToTray: view.closeToTray };
}

export interface PrefsSaverDeps {
  save(prefs: Prefs): Promise<unknown>;
  /** Reads the settings again; settles when the window's copy is replaced (or kept on failure). */
  reload(): Promise<void>;
  /** The pending copy changed: the controls show it (or the window's copy again). */
  changed(): void;
}

export class PrefsSaver {
  private pending: Prefs | null = null;
  private unsent = false;
  private busy = false;

  constructor(private readonly deps: PrefsSaverDeps) {}

  /** What the controls show: the pending copy while there is one, else the window's copy. */
  shown(copy: Prefs): Prefs {
    return this.pending ?? copy;
  }

  /** The user changed one preference; `copy` is what the window holds now. */
  change<K extends keyof Prefs>(copy: Prefs, field: K, value: Prefs[K]): void {
    this.pending = { ...(this.pending ?? copy), [field]: value };
    this.unsent = true;
    this.deps.changed();
    this.pump();
  }

  private pump(): void {
    if (this.busy) return;
    if (!this.unsent) {
      this.settle();
      return;
    }
    const sending = this.pending!;
    this.unsent = false;
    this.busy = true;
    this.deps.save(sending).then(
      () => {
        this.busy = false;
        this.pump();
      },
      () => {
        // The stored preferences stay as they were; a newer change is still sent.
        this.busy = false;
        if (!this.unsent) this.pending = null;
        this.deps.changed();
        this.pump();
      },
    );
  }

  private settle(): void {
    this.busy = true;
    this.deps.reload().finally(() => {
      this.busy = false;
      if (this.unsent) {
        this.pump();
        return;
      }
      this.pending = null;
      this.deps.changed();
    });
  }
}
