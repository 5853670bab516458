// The service icon and the project badge of a port entry.
import { html } from 'htm/preact';
import { Icon } from '../icons.js';
import { serviceKind } from '../../logic/ports.js';

export function ServiceIcon({ entry, large = false }) {
  const kind = serviceKind(entry);
  const size = large ? 25 : 17;
  let glyph;
  if (kind.icon === 'next') glyph = html`<span class="next-logo">N</span>`;
  else if (kind.icon === 'python') glyph = html`<span class="python-logo">Py</span>`;
  else glyph = html`<${Icon} name=${kind.icon} size=${size} />`;
  return html`<span class=${`service-icon ${kind.color}${large ? ' large' : ''}`} title=${kind.label}>${glyph}</span>`;
}

export function ProjectBadge({ entry, compact = false, onOpenProject }) {
  const project = entry.project;
  if (project) {
    const inferred = project.confidence === 'LOW';
    return html`<button type="button" class=${`project-badge${compact ? ' compact' : ''}`}
      title=${`${project.displayPath ?? ''}\n${project.evidence ?? ''}`}
      onClick=${(event) => { event.stopPropagation(); onOpenProject?.(entry); }}>
      <${Icon} name="folder" size=${13} />
      <span class="project-identity">
        <span class="project-line"><strong>${project.name}</strong>${inferred ? html`<em> · inferred</em>` : null}</span>
        ${compact ? null : html`<small>${entry.serviceName ?? project.projectType ?? ''} · ${entry.process}</small>`}
      </span>
    </button>`;
  }
  return html`<span class=${`project-identity${compact ? ' compact' : ''}`}>
    <strong>${entry.serviceName ?? entry.process}</strong>
    ${compact ? null : html`<small>${entry.process}</small>`}
  </span>`;
}
