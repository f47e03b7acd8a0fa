// The second opinion of the URL differential test: the URL Standard's reference parser.
// Usage: node oracle.js CASES.json RESULTS.json
// CASES.json is an array of {"input": hex of the input's bytes, "base": text or null}. The
// bytes are decoded as a browser decodes them (UTF-8, every ill-formed sequence one U+FFFD).
// RESULTS.json gets, per case, null when the URL (or its base) does not parse, else the
// attributes of the URL class.
"use strict";
const fs = require("fs");
const { URL } = require("whatwg-url");

const [casesFile, resultsFile] = process.argv.slice(2);
const cases = JSON.parse(fs.readFileSync(casesFile, "utf8"));
const decoder = new TextDecoder("utf-8", { fatal: false, ignoreBOM: true });
const keys = ["href", "protocol", "username", "password", "host", "hostname", "port", "pathname",
  "search", "hash", "origin"];

const results = cases.map(({ input, base }) => {
  const text = decoder.decode(Buffer.from(input, "hex"));
  let url;
  try {
    url = base === null ? new URL(text) : new URL(text, base);
  } catch {
    return null;
  }
  const out = {};
  for (const k of keys) out[k] = url[k];
  return out;
});
fs.writeFileSync(resultsFile, JSON.stringify(results));
