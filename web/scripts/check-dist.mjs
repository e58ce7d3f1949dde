// Checks the build output the desktop application embeds.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const dist = new URL("../dist/", import.meta.url).pathname;
const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else files.push(relative(dist, p));
  }
};
walk(dist);

const problems = [];
const scripts = files.filter((f) => f.endsWith(".js"));
const styles = files.filter((f) => f.endsWith(".css"));
const fonts = files.filter((f) => /\.(woff2?|ttf|otf|eot)$/.test(f));
if (!files.includes("index.html")) problems.push("index.html is missing");
if (!files.includes("favicon.svg")) problems.push("favicon.svg is missing");
if (scripts.length !== 2) problems.push(`expected 2 scripts, found ${scripts.length}: ${scripts.join(", ")}`);
if (!scripts.some((f) => /^assets\/index-[\w-]+\.js$/.test(f))) problems.push("no entry script assets/index-*.js");
if (!scripts.some((f) => /^assets\/App-[\w-]+\.js$/.test(f))) problems.push("no App script assets/App-*.js");
if (styles.length !== 1) problems.push(`expected 1 style sheet, found ${styles.length}`);
if (fonts.length === 0) problems.push("no fonts");
for (const f of fonts) if (!f.endsWith(".woff2")) problems.push(`font not woff2: ${f}`);
// The help guide's pictures: each shot once per language, and nothing else.
const SHOTS = ["setup", "add-pcs", "room-start", "room", "add-teacher", "grid", "help-queue"];
const pictures = files.filter((f) => f.endsWith(".webp"));
for (const shot of SHOTS) {
  const n = pictures.filter((f) => new RegExp(`^assets/${shot}-[\\w-]{8}\\.webp$`).test(f)).length;
  if (n !== 2) problems.push(`expected 2 pictures of ${shot}, found ${n}`);
}
if (pictures.length !== SHOTS.length * 2) problems.push(`expected ${SHOTS.length * 2} pictures, found ${pictures.length}`);
const named = pictures.filter((f) => SHOTS.some((shot) => new RegExp(`^assets/${shot}-[\\w-]{8}\\.webp$`).test(f)));
const known = new Set([...scripts, ...styles, ...fonts, ...named, "index.html", "favicon.svg"]);
for (const f of files) if (!known.has(f)) problems.push(`unexpected file: ${f}`);

const html = readFileSync(join(dist, "index.html"), "utf8");
for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
  if (!/\bsrc=/.test(m[1]) || m[2].trim() !== "") problems.push("inline script in index.html");
}
const css = readFileSync(join(dist, styles[0] ?? "missing"), "utf8");
if (/url\(\s*["']?data:/.test(css)) problems.push("style sheet holds data: URLs");
for (const f of scripts) {
  const js = readFileSync(join(dist, f), "utf8");
  if (/\beval\(|new Function\(/.test(js)) problems.push(`${f} uses eval or new Function`);
  // Tests sit beside the code; none of them, nor their tools, may reach the page.
  if (/@testing-library|vitest|happy-dom/.test(js)) problems.push(`${f} holds test code`);
}

if (problems.length > 0) {
  for (const p of problems) console.error(`dist check: ${p}`);
  process.exit(1);
}
console.log(`dist check: ok (${scripts.length} scripts, ${styles.length} style sheet, ${fonts.length} fonts, ${named.length} pictures)`);
