// Loads plugins from plugins.load.paths and runs their hooks around tool calls.
import { pathToFileURL } from "node:url";
import { discoverPlugins, pluginState, checkPluginConfig, BUNDLED_PLUGINS } from "../plugins.js";
import { isObject } from "../jsonfile.js";
import { scoped } from "./log.js";

const HOOKS = new Set(["before_tool_call", "after_tool_call", "gateway_start", "gateway_stop"]);
let generation = 0;

export class PluginHost {
  constructor({ runtime, startServices = true }) {
    this.runtime = runtime;
    this.startServices = startServices;
    this.log = scoped("plugins");
    this.loaded = [];
    this.hooks = new Map();
    this.services = [];
  }

  async load(config) {
    generation += 1;
    const { plugins, problems } = discoverPlugins(config);
    for (const p of problems) this.log.warn(p);
    const entries = isObject(config?.plugins?.entries) ? config.plugins.entries : {};
    for (const [id, entry] of Object.entries(entries)) {
      const known = BUNDLED_PLUGINS.includes(id) || plugins.some((p) => p.id === id);
      if (!known && isObject(entry) && entry.enabled === true) this.log.warn(`${id}: enabled but not found on plugins.load.paths`);
    }
    for (const p of plugins) {
      const st = pluginState(config, p.id);
      if (!st.enabled) {
        this.log.info(`${p.id}: disabled in config`);
        continue;
      }
      if (!st.allowed) {
        this.log.warn(`${p.id}: not in plugins.allow; not loaded`);
        continue;
      }
      const check = checkPluginConfig(p.manifest.configSchema, st.config);
      if (check.errors.length > 0) {
        this.log.error(`${p.id}: invalid config (${check.errors.join("; ")}); not loaded`);
        continue;
      }
      const cfg = isObject(st.config) ? { ...st.config } : {};
      for (const k of check.unknownKeys) {
        this.log.warn(`${p.id}: ignoring config key '${k}' (not in schema)`);
        delete cfg[k];
      }
      if (!p.entry) {
        this.log.error(`${p.id}: entry module not found in ${p.dir}; not loaded`);
        continue;
      }
      try {
        const mod = await import(`${pathToFileURL(p.entry).href}?g=${generation}`);
        const def = mod.default ?? mod;
        const register = typeof def === "function" ? def : def.register ?? mod.register;
        if (typeof register !== "function") throw new Error("module exports no register function");
        await register(this.#api(p, cfg));
        this.loaded.push(p);
        this.log.info(`loaded ${p.id} ${p.version} from ${p.dir}`);
      } catch (e) {
        this.log.error(`${p.id} failed to load: ${e && e.message ? e.message : e}`);
      }
    }
    for (const svc of this.startServices ? this.services : []) {
      try {
        await svc.start?.({ ...this.runtime, logger: svc.logger });
      } catch (e) {
        this.log.error(`service ${svc.id} failed to start: ${e.message}`);
      }
    }
    await this.emit("gateway_start", {});
  }

  #api(p, cfg) {
    const logger = scoped(p.id);
    return {
      id: p.id,
      name: p.name,
      version: p.version,
      source: p.dir,
      config: cfg,
      pluginConfig: cfg,
      logger,
      runtime: { ...this.runtime },
      on: (name, handler, opts = {}) => {
        if (!HOOKS.has(name)) {
          logger.warn(`unknown hook '${name}' ignored`);
          return;
        }
        if (typeof handler !== "function") throw new Error(`hook ${name} needs a function`);
        const list = this.hooks.get(name) ?? [];
        list.push({ plugin: p.id, handler, priority: Number(opts.priority) || 0 });
        list.sort((a, b) => b.priority - a.priority);
        this.hooks.set(name, list);
      },
      registerService: (svc) => {
        if (!svc || typeof svc.start !== "function") throw new Error("service needs a start function");
        this.services.push({ ...svc, id: svc.id ?? p.id, logger });
      },
    };
  }

  hookCount(name) {
    return (this.hooks.get(name) ?? []).length;
  }

  // Runs before_tool_call hooks in priority order. A hook may block the call or hand
  // back replacement params; a hook that throws blocks, so a broken guard never
  // lets a tool through.
  async beforeToolCall(event, ctx) {
    let params = event.params;
    for (const h of this.hooks.get("before_tool_call") ?? []) {
      let r;
      try {
        r = await h.handler({ ...event, params }, ctx);
      } catch (e) {
        return { blocked: true, reason: `plugin ${h.plugin} failed: ${e && e.message ? e.message : e}` };
      }
      if (isObject(r) && r.block === true) {
        return { blocked: true, reason: typeof r.blockReason === "string" ? r.blockReason : `blocked by ${h.plugin}` };
      }
      if (isObject(r) && isObject(r.params)) params = r.params;
    }
    return { blocked: false, params };
  }

  async emit(name, event, ctx = {}) {
    for (const h of this.hooks.get(name) ?? []) {
      try {
        await h.handler(event, ctx);
      } catch (e) {
        this.log.warn(`${h.plugin} ${name} hook failed: ${e.message}`);
      }
    }
  }

  async stopServices() {
    for (const svc of this.services) {
      try {
        await svc.stop?.();
      } catch (e) {
        this.log.warn(`service ${svc.id} failed to stop: ${e.message}`);
      }
    }
    this.services = [];
  }

  async close() {
    await this.emit("gateway_stop", {});
    await this.stopServices();
    this.hooks.clear();
    this.loaded = [];
  }
}
