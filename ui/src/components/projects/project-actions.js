// The list of a project's actions: editor, terminal, repository (when it has a web page),
// reveal and copy. As a menu its items are menu items without button style.
import { html } from 'htm/preact';
import { Icon } from '../icons.js';

export function projectActionItems(store, identity, omitTerminal = false) {
  return [
    { id: 'editor', label: `Open in ${store.editorName}`, icon: 'terminal' },
    omitTerminal ? null : { id: 'terminal', label: 'Open Terminal Here', icon: 'terminal' },
    identity.repository?.webUrl ? { id: 'repository', label: 'Open Repository', icon: 'external' } : null,
    { id: 'reveal', label: 'Reveal Directory', icon: 'folder' },
    { id: 'copy', label: 'Copy Project Path', icon: 'copy' },
  ].filter(Boolean);
}

export function ProjectActions({ store, project, menu = false, done, omitTerminal = false }) {
  return html`<div class=${menu ? 'project-menu-actions' : 'project-actions'}>
    ${projectActionItems(store, project, omitTerminal).map(
      (item) => html`<button type="button" class=${menu ? 'menu-item' : 'button'} role=${menu ? 'menuitem' : undefined}
        title=${item.label} data-action=${item.id}
        onClick=${(event) => {
          event.stopPropagation();
          store.action(project, item.id);
          done?.();
        }}><${Icon} name=${item.icon} size=${14} />${item.label}</button>`,
    )}
  </div>`;
}

/** The project block of the process drawer. */
export function DrawerProjectSection({ store, project }) {
  return html`<section class="drawer-project">
    <button type="button" class="drawer-project-title" onClick=${() => store.open(project)}>
      <${Icon} name="folder" size=${16} />
      <span><strong>${project.name}</strong><small>${project.displayPath}</small></span>
    </button>
    <div class="drawer-project-branch"><${Icon} name="branch" size=${13} />${project.gitBranch ?? 'Local project'}</div>
    <${ProjectActions} store=${store} project=${project} />
  </section>`;
}

export function PinButton({ store, project }) {
  const pinned = project.pinned === true;
  return html`<button type="button" class=${`icon-button pin-button${pinned ? ' pinned' : ''}`}
    aria-label=${`${pinned ? 'Unpin' : 'Pin'} ${project.identity.name}`}
    onClick=${(event) => {
      event.stopPropagation();
      store.pin(project.identity, !pinned);
    }}><${Icon} name="pin" size=${15} /></button>`;
}
