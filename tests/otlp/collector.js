#!/usr/bin/env node
// A stand-in for an OpenTelemetry collector's OTLP/HTTP logs endpoint, for
// the OTLP destination's tests.
//
//   node collector.js DIR [PORT]
//
// Listens on 127.0.0.1 (PORT, or a free port) and prints "port N". Every
// POST to /v1/logs is checked, independently of the dispatcher's own code,
// against the ExportLogsServiceRequest type that the OpenTelemetry
// JavaScript packages generate from the official .proto files: the body
// (gunzipped when Content-Encoding is gzip) must be JSON that survives
// fromObject -> encode -> decode -> toObject (64-bit integers as strings)
// unchanged, so that a misspelt member, a wrong type or a number where the
// protobuf JSON mapping wants a string shows. Each request is appended to
// DIR/requests.jsonl as one line: {"answered", "headers", "valid",
// "problem", "body"}.
//
// The answers come from DIR/script, one line per request in order,
// "STATUS [RETRY-AFTER-SECONDS]"; once its lines are used up, 200.

'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const zlib = require('zlib');
const assert = require('assert');
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');

const Request = root.opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest;

const dir = process.argv[2];
const port = Number(process.argv[3] || 0);
let answered = 0;

function nextAnswer() {
  let lines = [];
  try {
    lines = fs.readFileSync(path.join(dir, 'script'), 'utf8').split('\n').filter((l) => l.trim() !== '');
  } catch (e) {
    // No script: every request is taken.
  }
  const line = lines[answered++];
  if (line === undefined) return { status: 200 };
  const [status, retryAfter] = line.trim().split(/\s+/);
  return { status: Number(status), retryAfter };
}

function check(text) {
  let json;
  try {
    json = JSON.parse(text);
  } catch (e) {
    return { valid: false, problem: 'not JSON: ' + e.message, body: null };
  }
  try {
    const problem = Request.verify(Request.fromObject(json));
    if (problem) return { valid: false, problem, body: json };
    const back = Request.toObject(Request.decode(Request.encode(Request.fromObject(json)).finish()), {
      longs: String,
      enums: Number,
      bytes: String,
      defaults: false,
    });
    assert.deepStrictEqual(back, json);
    return { valid: true, problem: '', body: json };
  } catch (e) {
    return { valid: false, problem: e.message, body: json };
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let bytes = Buffer.concat(chunks);
    const record = { method: req.method, url: req.url, headers: req.headers };
    if (req.method !== 'POST' || req.url !== '/v1/logs') {
      record.answered = 404;
      fs.appendFileSync(path.join(dir, 'requests.jsonl'), JSON.stringify(record) + '\n');
      res.writeHead(404).end();
      return;
    }
    if ((req.headers['content-encoding'] || '') === 'gzip') {
      try {
        bytes = zlib.gunzipSync(bytes);
      } catch (e) {
        Object.assign(record, { answered: 400, valid: false, problem: 'bad gzip: ' + e.message });
        fs.appendFileSync(path.join(dir, 'requests.jsonl'), JSON.stringify(record) + '\n');
        res.writeHead(400).end();
        return;
      }
    }
    Object.assign(record, check(bytes.toString('utf8')));
    const answer = nextAnswer();
    record.answered = answer.status;
    fs.appendFileSync(path.join(dir, 'requests.jsonl'), JSON.stringify(record) + '\n');
    const headers = { 'Content-Type': 'application/json' };
    if (answer.retryAfter !== undefined) headers['Retry-After'] = answer.retryAfter;
    res.writeHead(answer.status, headers).end('{}');
  });
});

server.listen(port, '127.0.0.1', () => {
  process.stdout.write('port ' + server.address().port + '\n');
});
