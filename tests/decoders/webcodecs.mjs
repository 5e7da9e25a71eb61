// Decodes H.264 Annex B streams with headless Chromium's WebCodecs VideoDecoder and writes every
// frame, in display order, as tight I420 at its visible size.
//
// Usage: node webcodecs.mjs in.264 out.yuv [in.264 out.yuv]...
//
// Several streams share one browser. An output file is written only for a stream whose every
// access unit gave a frame with no decoder error; the exit status is 0 when that holds for all.
// Chromium is OVIX_CHROMIUM when set, else /usr/bin/chromium, else the first chromium on PATH.
import { execFileSync } from 'node:child_process';
import { accessSync, constants, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';

const DECODE_TIMEOUT_MS = 120000;

function fail(message) {
    throw new Error(message);
}

// The NAL units of a byte stream: start of the start code, first byte after it, end of the unit
// (trailing zero bytes belong to the next start code or to the stream's trailing zeros).
function nalUnits(data) {
    const codes = [];
    for (let i = 0; i + 2 < data.length; i++) {
        if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) {
            codes.push(i);
            i += 2;
        }
    }
    if (!codes.length) fail('the stream holds no start code');
    if (data.subarray(0, codes[0]).some((b) => b !== 0)) fail('the stream does not begin with a start code');
    return codes.map((code, k) => {
        const begin = code + 3;
        let end = k + 1 < codes.length ? codes[k + 1] : data.length;
        while (end > begin && data[end - 1] === 0) end--;
        return { code, begin, end, type: data[begin] & 0x1f };
    }).filter((nal) => nal.end > nal.begin);
}

// Up to `count` bytes of a NAL unit's payload with the emulation-prevention bytes removed.
function rbspPrefix(data, nal, count) {
    const out = [];
    let zeros = 0;
    for (let i = nal.begin + 1; i < nal.end && out.length < count; i++) {
        if (zeros >= 2 && data[i] === 3) {
            zeros = 0;
            continue;
        }
        out.push(data[i]);
        zeros = data[i] === 0 ? zeros + 1 : 0;
    }
    return out;
}

// first_mb_in_slice: the slice header's leading ue(v).
function firstMbInSlice(data, nal) {
    const bytes = rbspPrefix(data, nal, 8);
    let pos = 0;
    const bit = () => {
        if (pos >= bytes.length * 8) fail(`slice header at byte ${nal.code} is truncated`);
        const b = (bytes[pos >> 3] >> (7 - (pos & 7))) & 1;
        pos++;
        return b;
    };
    let zeros = 0;
    while (bit() === 0) if (++zeros > 31) fail(`bad first_mb_in_slice at byte ${nal.code}`);
    let value = 0;
    for (let k = 0; k < zeros; k++) value = value * 2 + bit();
    return 2 ** zeros - 1 + value;
}

const isSlice = (type) => type === 1 || type === 5;
const startsUnitAfterSlice = (type) => (type >= 6 && type <= 9) || (type >= 14 && type <= 18);

// Access units: a new one starts at a slice whose first_mb_in_slice is 0, or at an SEI, SPS, PPS,
// delimiter or prefix unit after a slice. Each is the byte range from its first start code to the
// end of its last NAL unit; `key` marks the units that hold an IDR slice.
function accessUnits(data, nals) {
    const out = [];
    let current = null;
    for (const nal of nals) {
        const slice = isSlice(nal.type);
        if (current && current.hasSlice &&
            ((slice && firstMbInSlice(data, nal) === 0) || startsUnitAfterSlice(nal.type))) {
            out.push(current);
            current = null;
        }
        if (!current) current = { offset: nal.code, end: nal.end, key: false, hasSlice: false };
        current.end = nal.end;
        current.hasSlice ||= slice;
        current.key ||= nal.type === 5;
    }
    if (current) {
        if (current.hasSlice || out.length === 0) out.push(current);
        else out[out.length - 1].end = current.end;
    }
    if (!out.length || !out.every((u) => u.hasSlice)) fail('the stream holds no slice');
    return out.map((u) => ({ offset: u.offset, length: u.end - u.offset, key: u.key }));
}

// 'avc1.PPCCLL' from the first sequence parameter set.
function codecString(data, nals) {
    const sps = nals.find((n) => n.type === 7);
    if (!sps) fail('the stream holds no sequence parameter set');
    const bytes = rbspPrefix(data, sps, 3);
    if (bytes.length < 3) fail('the sequence parameter set is truncated');
    return 'avc1.' + bytes.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join('');
}

function findChromium() {
    const executable = (p) => {
        try {
            accessSync(p, constants.X_OK);
            return true;
        } catch {
            return false;
        }
    };
    const fromEnv = process.env.OVIX_CHROMIUM;
    if (fromEnv) {
        if (!executable(fromEnv)) fail(`OVIX_CHROMIUM=${fromEnv} is not an executable file`);
        return fromEnv;
    }
    if (executable('/usr/bin/chromium')) return '/usr/bin/chromium';
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        if (dir && executable(path.join(dir, 'chromium'))) return path.join(dir, 'chromium');
    }
    fail('chromium not found (install it, put it on PATH or name it in OVIX_CHROMIUM)');
}

// Runs in the page: decodes the units and posts the frames back, tight I420, in output order.
async function decodeInPage({ index, units, codec }) {
    const data = new Uint8Array(await (await fetch(`/stream/${index}`)).arrayBuffer());
    const copies = [];
    const sizes = [];
    let failure = null;
    const copyFrame = async (frame) => {
        try {
            if (frame.format !== 'I420') throw new Error(`frame format ${frame.format}, not I420`);
            const r = frame.visibleRect;
            const cw = (r.width + 1) >> 1;
            const ch = (r.height + 1) >> 1;
            const luma = r.width * r.height;
            const buf = new Uint8Array(luma + 2 * cw * ch);
            const layout = [
                { offset: 0, stride: r.width },
                { offset: luma, stride: cw },
                { offset: luma + cw * ch, stride: cw },
            ];
            await frame.copyTo(buf, { rect: r, layout });
            return buf;
        } finally {
            frame.close();
        }
    };
    const decoder = new VideoDecoder({
        output: (frame) => {
            sizes.push(`${frame.visibleRect.width}x${frame.visibleRect.height}`);
            copies.push(copyFrame(frame));
        },
        error: (e) => {
            failure ||= `decoder error: ${e.name}: ${e.message}`;
        },
    });
    const config = { codec, hardwareAcceleration: 'prefer-software' };
    const support = await VideoDecoder.isConfigSupported(config);
    if (!support.supported) return { error: `configuration ${codec} is not supported` };
    decoder.configure(config);
    for (const [i, u] of units.entries()) {
        if (decoder.state !== 'configured') break;
        try {
            decoder.decode(new EncodedVideoChunk({
                type: u.key ? 'key' : 'delta',
                timestamp: i,
                data: data.subarray(u.offset, u.offset + u.length),
            }));
        } catch (e) {
            failure ||= `access unit ${i} refused: ${e.name}: ${e.message}`;
            break;
        }
    }
    try {
        await decoder.flush();
    } catch (e) {
        failure ||= `flush failed: ${e.name}: ${e.message}`;
    }
    if (decoder.state !== 'closed') decoder.close();
    let frames;
    try {
        frames = await Promise.all(copies);
    } catch (e) {
        return { error: failure || `copying a frame failed: ${e.message}` };
    }
    const total = frames.reduce((n, f) => n + f.length, 0);
    const all = new Uint8Array(total);
    let at = 0;
    for (const f of frames) {
        all.set(f, at);
        at += f.length;
    }
    await fetch(`/frames/${index}`, { method: 'POST', body: all });
    return { error: failure, frames: frames.length, sizes };
}

// Serves the page, each job's stream at /stream/<index>, and takes its frames at /frames/<index>.
function serve(jobs) {
    const server = createServer((req, res) => {
        const m = /^\/(stream|frames)\/(\d+)$/.exec(req.url);
        const job = m && jobs[Number(m[2])];
        if (req.method === 'GET' && req.url === '/') {
            res.writeHead(200, { 'content-type': 'text/html' });
            res.end('<!doctype html><title>decode</title>');
        } else if (req.method === 'GET' && job && m[1] === 'stream') {
            res.writeHead(200, { 'content-type': 'application/octet-stream' });
            res.end(job.stream);
        } else if (req.method === 'POST' && job && m[1] === 'frames') {
            const parts = [];
            req.on('data', (d) => parts.push(d));
            req.on('end', () => {
                job.frames = Buffer.concat(parts);
                res.writeHead(204);
                res.end();
            });
        } else {
            res.writeHead(404);
            res.end();
        }
    });
    return new Promise((resolve, reject) => {
        server.on('error', reject);
        server.listen(0, '127.0.0.1', () => resolve(server));
    });
}

async function decodeJob(page, job, index) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`decoding took over ${DECODE_TIMEOUT_MS} ms`)), DECODE_TIMEOUT_MS);
    });
    try {
        const { units, codec } = job;
        const result = await Promise.race([page.evaluate(decodeInPage, { index, units, codec }), timeout]);
        if (result.error) fail(result.error);
        if (result.frames !== units.length) fail(`${result.frames} frames decoded from ${units.length} access units`);
        if (!job.frames) fail('the page sent no frames back');
        writeFileSync(job.output, job.frames);
        console.log(`webcodecs: ${job.input}: ${result.frames} frames (${[...new Set(result.sizes)].join(', ')})`);
    } finally {
        clearTimeout(timer);
    }
}

// Returns whether every stream decoded.
async function main(args) {
    if (args.length < 2 || args.length % 2) fail('usage: node webcodecs.mjs in.264 out.yuv [in.264 out.yuv]...');
    let ok = true;
    const report = (input, e) => {
        console.error(`webcodecs: ${input}: ${e.message}`);
        ok = false;
    };
    const jobs = [];
    for (let k = 0; k < args.length; k += 2) {
        const job = { input: args[k], output: args[k + 1] };
        rmSync(job.output, { force: true });
        try {
            job.stream = readFileSync(job.input);
            const nals = nalUnits(job.stream);
            job.units = accessUnits(job.stream, nals);
            job.codec = codecString(job.stream, nals);
            console.log(`webcodecs: ${job.input}: ${job.units.length} access units, codec ${job.codec}`);
            jobs.push(job);
        } catch (e) {
            report(job.input, e);
        }
    }
    if (!jobs.length) return ok;

    const executablePath = findChromium();
    const version = execFileSync(executablePath, ['--version'], { stdio: ['ignore', 'pipe', 'ignore'] });
    console.log(`webcodecs: ${version.toString().trim()} (${executablePath})`);
    // Loaded only now: it takes longer than the checks above.
    const { chromium } = await import('playwright-core');
    const server = await serve(jobs);
    let browser;
    try {
        browser = await chromium.launch({
            executablePath,
            headless: true,
            args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync'],
        });
        const page = await browser.newPage();
        await page.goto(`http://127.0.0.1:${server.address().port}/`);
        for (const [index, job] of jobs.entries()) {
            try {
                await decodeJob(page, job, index);
            } catch (e) {
                report(job.input, e);
            }
        }
    } finally {
        if (browser) await browser.close();
        server.close();
    }
    return ok;
}

try {
    if (!(await main(process.argv.slice(2)))) process.exitCode = 1;
} catch (e) {
    console.error(`webcodecs: ${e.message}`);
    process.exitCode = 1;
}
