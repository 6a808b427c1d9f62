// Bundles the overlay page into index.html, assets/index-<hash>.js and assets/index-<hash>.css.
// Usage: node build.mjs [output folder]   (default: dist)
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, 'dist'));

const result = await build({
  entryPoints: [join(here, 'src/main.js')],
  bundle: true,
  format: 'esm',
  target: 'es2022',
  minify: true,
  legalComments: 'none',
  write: false,
  logLevel: 'warning',
});
const script = result.outputFiles[0].contents;
const style = readFileSync(join(here, 'style.css'));

// Eight characters of a URL-safe content hash, like the usual bundlers' file names.
const tag = (bytes) => createHash('sha256').update(bytes).digest('base64url').slice(0, 8);
const scriptName = `index-${tag(script)}.js`;
const styleName = `index-${tag(style)}.css`;

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'assets'), { recursive: true });
writeFileSync(join(out, 'assets', scriptName), script);
writeFileSync(join(out, 'assets', styleName), style);
const html = readFileSync(join(here, 'index.html'), 'utf8')
  .replace('%SCRIPT%', `/assets/${scriptName}`)
  .replace('%STYLE%', `/assets/${styleName}`);
writeFileSync(join(out, 'index.html'), html);
// The build reads the names back from here.
writeFileSync(join(out, 'manifest.txt'), `index.html\nassets/${scriptName}\nassets/${styleName}\n`);
