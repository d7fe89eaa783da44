// The OBS input kinds a program may use: the dialog's choice offers exactly these and its check
// accepts exactly these. All four ship with OBS Studio itself.
export const INPUT_KINDS = ['ffmpeg_source', 'browser_source', 'vlc_source', 'image_source'];

export const DEFAULT_INPUT_KIND = 'browser_source';

export const URI_HINTS = {
  browser_source: 'HTTP(S) URL or local file path.',
  image_source: 'Image file path or HTTP(S) URL.',
  vlc_source: 'File/URL or playlist.',
  ffmpeg_source: 'FFmpeg-compatible file/URL (e.g., rtmp://).',
};

export function uriHint(kind) {
  return Object.hasOwn(URI_HINTS, kind) ? URI_HINTS[kind] : 'Provide a valid file/URL.';
}

export function isAllowedKind(kind) {
  return INPUT_KINDS.includes(kind);
}
