import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../backend.js';
import { brandIconUrl, faviconUrl, iconSource } from './catalogue.js';

// A tile's picture: the brand icon, the installed application's icon or the maker's favicon, whichever loads
// first in that order, else the tile's emoji.
export function OnboardingAppIcon({ tile }) {
  const [local, setLocal] = useState(tile.iconName ? undefined : null);
  const [failed, setFailed] = useState(() => new Set());
  useEffect(() => {
    if (!tile.iconName) return undefined;
    let live = true;
    invoke('get_app_icon', { osKey: tile.iconName })
      .then((icon) => live && setLocal(typeof icon === 'string' && icon !== '' ? icon : null))
      .catch(() => live && setLocal(null));
    return () => {
      live = false;
    };
  }, [tile.iconName]);
  const src = iconSource({ brand: brandIconUrl(tile), local, favicon: faviconUrl(tile) }, failed);
  if (!src) return <span class="ob-icon ob-emoji">{tile.fallback}</span>;
  return (
    <img
      class="ob-icon"
      src={src}
      alt=""
      draggable={false}
      onError={() => setFailed((f) => new Set(f).add(src))}
    />
  );
}
