// Expected results of the URL table, produced by Node's WHATWG `URL`.
//   node url_cases.mjs --write url_cases.json   fills in "href" (null: does not parse) for every input
//   node url_cases.mjs --check url_cases.json   exits 1 when Node disagrees with the file
import { readFileSync, writeFileSync } from 'node:fs';

const [mode, file] = process.argv.slice(2);
if (!['--write', '--check'].includes(mode) || !file) {
  console.error('usage: node url_cases.mjs --write|--check FILE');
  process.exit(2);
}
const cases = JSON.parse(readFileSync(file, 'utf8'));
const hrefOf = (input) => {
  try {
    return new URL(input).href;
  } catch {
    return null;
  }
};
if (mode === '--write') {
  const out = cases.map(({ input }) => ({ input, href: hrefOf(input) }));
  writeFileSync(file, '[\n' + out.map((c) => '  ' + JSON.stringify(c)).join(',\n') + '\n]\n');
  process.exit(0);
}
let differences = 0;
for (const { input, href } of cases) {
  const actual = hrefOf(input);
  if (actual !== href) {
    differences++;
    console.log(`${JSON.stringify(input)}: file has ${JSON.stringify(href)}, node gives ${JSON.stringify(actual)}`);
  }
}
console.log(`${cases.length} cases, ${differences} differences (node ${process.version})`);
process.exit(differences ? 1 : 0);
