// The OpenAI SDK's speech call with no response_format, as most examples make
// it; writes what it got. Usage: node openai_speech.mjs BASE_URL OUT_FILE
import fs from "node:fs";
import OpenAI from "openai";

const [baseURL, out] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: "no key" });
const response = await client.audio.speech.create({ model: "kelm", voice: "alice", input: "Hello there." });
fs.writeFileSync(out, Buffer.from(await response.arrayBuffer()));
