// The main window; accounts, folders, list and reader come with their own parts.
import './MainWindow.css';

export function MainWindow() {
  return (
    <div class="app">
      <aside class="sidebar">
        <div class="brand">
          <span class="mark">OV</span>
          <span>ORVELO Mail</span>
        </div>
      </aside>
      <section class="list-pane" />
      <section class="reader empty" />
    </div>
  );
}
