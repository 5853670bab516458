// A new page starts at the top of the document, the page's scroller. Where the document stands is
// followed from its scroll events: asking for the scroll position, or setting it, while a page
// change is drawn would lay out the new page inside the click, and then again in its frame. So
// the position is set only when the document was scrolled away from its top.
import { useLayoutEffect } from 'preact/hooks';

const scroller = () => document.scrollingElement ?? document.documentElement;
let away = false;
let following = false;

function follow() {
  if (following) return;
  following = true;
  // A scroll event comes after the scroll has been laid out, so reading the position costs nothing.
  window.addEventListener('scroll', () => { away = (scroller()?.scrollTop ?? 0) !== 0; }, { passive: true });
}

/** Scrolls the document back to its top whenever `page` changes, when it is not there already. */
export function useStartAtTop(page) {
  follow();
  useLayoutEffect(() => {
    if (!away) return;
    const element = scroller();
    if (element) element.scrollTop = 0;
    away = false;
  }, [page]);
}
