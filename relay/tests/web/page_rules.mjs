// The rules every relay page file keeps under the strict content policy:
// no markup built from strings, no inline script, handler or style, no
// outside origin, and no browser storage: the operator's token and the
// one-time values live only in memory.

const RULES = [
  { name: 'innerHTML', pattern: /\binnerHTML\b/, files: /\.(js|html)$/ },
  { name: 'outerHTML', pattern: /\bouterHTML\b/, files: /\.(js|html)$/ },
  { name: 'insertAdjacentHTML', pattern: /\binsertAdjacentHTML\b/, files: /\.(js|html)$/ },
  { name: 'document.write', pattern: /\bdocument\s*\.\s*write(ln)?\b/, files: /\.(js|html)$/ },
  { name: 'eval', pattern: /(^|[^.\w])eval\s*\(/, files: /\.(js|html)$/ },
  { name: 'new Function', pattern: /\bnew\s+Function\s*\(/, files: /\.(js|html)$/ },
  { name: 'string timer', pattern: /\bset(Timeout|Interval)\s*\(\s*['"`]/, files: /\.(js|html)$/ },
  { name: 'style attribute', pattern: /setAttribute\s*\(\s*['"]style['"]/i, files: /\.(js|html)$/ },
  { name: 'cssText', pattern: /\.cssText\b/, files: /\.js$/ },
  { name: 'inline handler', pattern: /<[^>]*\son[a-z]+\s*=/i, files: /\.html$/ },
  { name: 'inline style', pattern: /<[^>]*\sstyle\s*=/i, files: /\.html$/ },
  { name: 'style element', pattern: /<style[\s>]/i, files: /\.html$/ },
  { name: 'inline script', pattern: /<script(?![^>]*\ssrc\s*=)[^>]*>/i, files: /\.html$/ },
  { name: 'base element', pattern: /<base[\s>]/i, files: /\.html$/ },
  { name: 'javascript: URL', pattern: /javascript:/i, files: /\.(js|html)$/ },
  { name: 'outside origin', pattern: /\s(src|href|action)\s*=\s*["']?(https?:)?\/\//i, files: /\.html$/ },
  { name: 'outside stylesheet', pattern: /(@import|url\s*\(\s*['"]?(https?:)?\/\/)/i, files: /\.css$/ },
  { name: 'browser storage', pattern: /\b(localStorage|sessionStorage|indexedDB|document\s*\.\s*cookie)\b/, files: /\.(js|html)$/ },
];

// Comments may name what they refuse, so only code is checked.
function stripComments(name, text) {
  if (name.endsWith('.html')) return text.replace(/<!--[\s\S]*?-->/g, '');
  return text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"`\\])\/\/[^\n]*/g, '$1');
}

export function findViolations(name, text) {
  const code = stripComments(name, text);
  return RULES.filter((rule) => rule.files.test(name) && rule.pattern.test(code)).map((rule) => rule.name);
}
