// A signed agent update for a test hub: an Ed25519 key pair made now, a package
// of 1,234,567 bytes (so the offer reads "1.2 MB") and its manifest signed with the key.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export function signedPackage(folder, version) {
  mkdirSync(folder, { recursive: true });
  const key = join(folder, "..", "test-update-key.pem");
  const run = (args, input) => {
    const r = spawnSync("openssl", args, { input });
    if (r.status !== 0) throw new Error(`openssl ${args.join(" ")}: ${r.stderr}`);
    return r.stdout;
  };
  run(["genpkey", "-algorithm", "ed25519", "-out", key]);
  const publicDer = run(["pkey", "-in", key, "-pubout", "-outform", "DER"]);
  const publicHex = publicDer.subarray(publicDer.length - 32).toString("hex");
  const file = `talvek-kiv-agent-${version}-x86_64.pkg.tar.zst`;
  const bytes = Buffer.alloc(1_234_567, `a test package of version ${version}\n`);
  writeFileSync(join(folder, file), bytes);
  const manifest = JSON.stringify({
    name: "talvek-kiv-agent", version, arch: "x86_64", file, size: bytes.length,
    sha256: createHash("sha256").update(bytes).digest("hex"),
  });
  const manifestFile = join(folder, `${version}.manifest.json`);
  writeFileSync(manifestFile, manifest);
  const signature = run(["pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", manifestFile]);
  writeFileSync(`${manifestFile}.sig`, `${signature.toString("base64")}\n`);
  return { publicHex, size: bytes.length };
}
