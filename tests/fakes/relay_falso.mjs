// A fake relay server on loopback for whole-process tests: the agent polls it (agent_poll) and posts
// results to it (agent_result). Every request is checked — method, action, agent key, user agent,
// content type, body fields — and recorded; whatever is wrong lands in `problems` and gets an
// ok:false reply. Commands queued with `queue` go out with the next poll. A poll with nothing to
// hand out is held open a little, as a real relay would, and answered at once when a command is
// queued meanwhile.
import http from 'node:http';

export const USER_AGENT = 'VantoControlWindows/2.9.3';
const POLL_KEYS = new Set(['device_id', 'name', 'info', 'tools']);
const INFO_KEYS = ['equipo', 'usuario', 'pantalla', 'red', 'version'];
const ADAPTER_KEYS = ['nombre', 'mac', 'ip', 'difusion'];
const MAC = /^[0-9A-F]{2}(:[0-9A-F]{2}){5}$/;
const DOTTED = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const sameKeys = (o, keys) => JSON.stringify(Object.keys(o).sort()) === JSON.stringify([...keys].sort());

// What is wrong with a poll body; empty when nothing.
export function pollProblems(b) {
  const p = [];
  if (!isObj(b)) return ['el cuerpo del sondeo no es un objeto'];
  for (const k of Object.keys(b)) if (!POLL_KEYS.has(k)) p.push('clave de más en el sondeo: ' + k);
  if (typeof b.device_id !== 'string' || b.device_id === '') p.push('device_id vacío o no es texto');
  if (typeof b.name !== 'string') p.push('name no es texto');
  const i = b.info;
  if (!isObj(i)) {
    p.push('info no es un objeto');
  } else {
    if (!sameKeys(i, INFO_KEYS)) p.push('claves de info: ' + Object.keys(i).join(','));
    if (typeof i.equipo !== 'string') p.push('info.equipo no es texto');
    if (typeof i.usuario !== 'string') p.push('info.usuario no es texto');
    if (!Array.isArray(i.pantalla) || i.pantalla.length !== 2 || !i.pantalla.every((n) => Number.isInteger(n) && n >= 0)) {
      p.push('info.pantalla no es [ancho, alto]: ' + JSON.stringify(i.pantalla));
    }
    if (i.version !== '2.9.3') p.push('info.version: ' + JSON.stringify(i.version));
    if (i.red !== null) {
      if (!Array.isArray(i.red) || i.red.length === 0) {
        p.push('info.red no es null ni una lista con adaptadores');
      } else {
        for (const a of i.red) {
          if (!isObj(a) || !sameKeys(a, ADAPTER_KEYS) || typeof a.nombre !== 'string' || !MAC.test(a.mac) ||
              !DOTTED.test(a.ip) || !DOTTED.test(a.difusion)) {
            p.push('adaptador mal formado: ' + JSON.stringify(a));
          }
        }
      }
    }
  }
  if ('tools' in b) {
    if (!Array.isArray(b.tools) || b.tools.length === 0) {
      p.push('tools no es una lista con herramientas');
    } else {
      for (const t of b.tools) {
        if (!isObj(t) || !sameKeys(t, ['name', 'description', 'inputSchema']) || typeof t.name !== 'string' ||
            typeof t.description !== 'string' || !isObj(t.inputSchema) || t.inputSchema.type !== 'object') {
          p.push('herramienta mal formada: ' + JSON.stringify(t).slice(0, 200));
        }
      }
    }
  }
  return p;
}

// What is wrong with a result body; empty when nothing.
export function resultProblems(b) {
  const p = [];
  if (!isObj(b)) return ['el cuerpo del resultado no es un objeto'];
  if (!sameKeys(b, ['device_id', 'id', 'result'])) p.push('claves del resultado: ' + Object.keys(b).join(','));
  if (typeof b.device_id !== 'string' || b.device_id === '') p.push('device_id vacío o no es texto');
  const r = b.result;
  if (!isObj(r)) {
    p.push('result no es un objeto');
  } else {
    for (const k of Object.keys(r)) if (k !== 'content' && k !== 'isError') p.push('clave de más en result: ' + k);
    if ('isError' in r && r.isError !== true) p.push('isError presente sin ser true');
    if (!Array.isArray(r.content)) {
      p.push('result.content no es una lista');
    } else {
      for (const c of r.content) {
        const good = isObj(c) && ((c.type === 'text' && typeof c.text === 'string') ||
          (c.type === 'image' && typeof c.data === 'string' && typeof c.mimeType === 'string'));
        if (!good) p.push('elemento de contenido mal formado: ' + JSON.stringify(c).slice(0, 200));
      }
    }
  }
  return p;
}

// Starts the relay on a free loopback port. `key` is the agent key it accepts; `holdMs` how long an
// empty poll is held open.
export async function startRelay({ key, holdMs = 300 } = {}) {
  const relay = {
    key,
    polls: [], // poll bodies, in arrival order
    results: [], // result bodies, in arrival order
    problems: [], // everything the agent sent wrong
    pending: [], // commands for the next poll
    waiting: new Set(), // held polls: functions that answer them
    url: '',
    queue(...cmds) {
      relay.pending.push(...cmds);
      for (const answer of [...relay.waiting]) answer();
    },
    async close() {
      for (const answer of [...relay.waiting]) answer();
      server.closeAllConnections();
      await new Promise((r) => server.close(() => r()));
    },
  };

  const reply = (res, status, obj) => {
    const text = JSON.stringify(obj);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  };

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const bad = [];
      const u = new URL(req.url, 'http://relay');
      const action = u.searchParams.get('action');
      if (req.method !== 'POST') bad.push('método ' + req.method);
      if (u.pathname !== '/') bad.push('ruta ' + u.pathname);
      if (req.headers['x-agent-key'] !== key) bad.push('X-Agent-Key incorrecta: ' + JSON.stringify(req.headers['x-agent-key']));
      if (req.headers['user-agent'] !== USER_AGENT) bad.push('User-Agent: ' + JSON.stringify(req.headers['user-agent']));
      if (req.headers['content-type'] !== 'application/json') bad.push('Content-Type: ' + req.headers['content-type']);
      let body;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        bad.push('el cuerpo no es JSON');
      }
      if (action === 'agent_poll') {
        if (body !== undefined) {
          relay.polls.push(body);
          bad.push(...pollProblems(body));
        }
      } else if (action === 'agent_result') {
        if (body !== undefined) {
          relay.results.push(body);
          bad.push(...resultProblems(body));
        }
      } else {
        bad.push('acción desconocida: ' + JSON.stringify(action));
      }
      if (bad.length) {
        relay.problems.push(...bad.map((b) => (action || '?') + ': ' + b));
        return reply(res, 400, { ok: false, error: 'rechazado por el relevo de prueba' });
      }
      if (action === 'agent_result') return reply(res, 200, { ok: true });

      // A poll: hand out what is queued, or hold it open until something is or the hold ends.
      let done = false;
      const answer = () => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        relay.waiting.delete(answer);
        const commands = relay.pending.splice(0);
        reply(res, 200, commands.length ? { ok: true, commands } : { ok: true });
      };
      const timer = setTimeout(answer, relay.pending.length ? 0 : holdMs);
      relay.waiting.add(answer);
      res.on('close', () => {
        // The agent hung up on a held poll: nothing was handed out.
        if (!done) {
          done = true;
          clearTimeout(timer);
          relay.waiting.delete(answer);
        }
      });
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  relay.url = 'http://127.0.0.1:' + server.address().port + '/';
  return relay;
}
