// The document of the frame that shows the quoted or forwarded message: mail HTML under a
// policy that names no script source, shown in a frame with an empty sandbox.

const FRAME_STYLE = [
  'html{color-scheme:light}',
  "body{margin:20px 28px;font-family:'Segoe UI Variable Text','Segoe UI',system-ui,sans-serif;font-size:14px;line-height:1.5;color:#1b1d22;overflow-wrap:anywhere}",
  'img{max-width:100%;height:auto}',
  'table img{max-width:none}',
  'pre{white-space:pre-wrap}',
  'blockquote{margin-left:0;padding-left:12px;border-left:3px solid #d6dae1;color:#555b66}',
].join('');
const REMOTE_HIDDEN = "img[src^=http],img[src^='//']{visibility:hidden}";

export function message_frame_html(html: string, allow_remote: boolean): string {
  const remote = allow_remote ? ' https: http:' : '';
  const policy =
    `default-src 'none'; img-src data: cid:${remote}; style-src 'unsafe-inline'${remote}; ` +
    `font-src data:${remote}; media-src data:${remote}`;
  const body = html.replace(/^\s*<!doctype[^>]*>/i, '');
  const style = allow_remote ? FRAME_STYLE : FRAME_STYLE + REMOTE_HIDDEN;
  return (
    `<!DOCTYPE html><meta http-equiv="Content-Security-Policy" content="${policy}">` +
    `<meta charset="utf-8"><base target="_blank">\n<style>${style}</style>${body}`
  );
}
