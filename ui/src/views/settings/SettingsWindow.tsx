// The settings window: a column of tabs and the panel of the chosen one. The window holds the
// whole settings copy; every tab saves through its command and then reloads that copy.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from '../../components/Icon';
import { settingsApi } from '../../lib/api';
import { useEvent, useStreamRestored } from '../../lib/events';
import type { SettingsTab, SettingsView } from '../../lib/types';
import { AccountsTab } from './AccountsTab';
import { BackupTab } from './BackupTab';
import { AiTab } from './AiTab';
import { GeneralTab } from './GeneralTab';
import { RulesTab } from './RulesTab';
import './SettingsWindow.css';

interface TabRow {
  name: SettingsTab;
  label: string;
  icon: string;
  /** False while the tab's view does not exist: its button is not shown. */
  shown: boolean;
}

export const SETTINGS_TABS: readonly TabRow[] = [
  { name: 'accounts', label: 'Comptes', icon: 'mail', shown: true },
  { name: 'general', label: 'Général et apparence', icon: 'spark', shown: true },
  { name: 'ai', label: 'Assistant IA', icon: 'spark', shown: true },
  { name: 'rules', label: 'Règles de tri', icon: 'folder', shown: true },
  { name: 'backup', label: 'Sauvegarde', icon: 'download', shown: true },
];

export interface TabProps {
  copy: SettingsView;
  reload: () => Promise<void>;
}

function TabPanel({ tab, copy, reload }: TabProps & { tab: string }) {
  switch (tab) {
    case 'accounts':
      return <AccountsTab copy={copy} reload={reload} />;
    case 'general':
      return <GeneralTab copy={copy} reload={reload} />;
    case 'backup':
      return <BackupTab copy={copy} reload={reload} />;
    case 'ai':
      return <AiTab copy={copy} reload={reload} />;
    case 'rules':
      return <RulesTab copy={copy} reload={reload} />;
    default:
      // A tab whose view is not there (or an unknown name) shows an empty panel.
      return null;
  }
}

export function SettingsWindow({ query }: { query: URLSearchParams }) {
  const [tab, set_tab] = useState<string>(() => query.get('tab') || 'accounts');
  const [copy, set_copy] = useState<SettingsView | null>(null);
  const mounted = useRef(true);

  const reload = useCallback(
    () =>
      settingsApi.get().then(
        (view) => {
          if (mounted.current) set_copy(view);
        },
        () => {
          // A failed read keeps the copy shown (the spinner before the first one).
        },
      ),
    [],
  );

  useEffect(() => {
    mounted.current = true;
    void reload();
    return () => {
      mounted.current = false;
    };
  }, [reload]);

  // The copy is not read again: only the tab changes.
  useEvent('settings-tab', (name) => {
    if (typeof name === 'string') set_tab(name);
  });
  // Rules added elsewhere (a sender blocked from the main window, a restore from the backup
  // tab) show at once, whichever tab is open, and in the rules tab when it opens.
  useEvent('settings-changed', (section) => {
    if (section === 'rules') void reload();
  });
  // Those told while the event stream was lost, too.
  useStreamRestored(() => void reload());

  return (
    <div class="settings">
      <nav class="settings-nav">
        <h1>Réglages</h1>
        {SETTINGS_TABS.filter((row) => row.shown).map((row) => (
          <button key={row.name} class={row.name === tab ? 'on' : undefined} onClick={() => set_tab(row.name)}>
            <Icon name={row.icon} /> {row.label}
          </button>
        ))}
        <div class="gap" />
        {copy && <div class="muted small">ORVELO Mail {copy.version}</div>}
      </nav>
      <main class="settings-main">
        {copy ? <TabPanel key={tab} tab={tab} copy={copy} reload={reload} /> : <div class="spinner" />}
      </main>
    </div>
  );
}
