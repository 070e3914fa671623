// kovra's store page: draws the data of the #kovra-data element. Every text
// from the store goes in through textContent, never as markup.
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("kovra-data").textContent);
  const SVG = "http://www.w3.org/2000/svg";
  const app = document.getElementById("app");
  const byId = new Map(data.knowledge.items.map((k) => [k.id, k]));
  const categoryById = new Map(data.categories.map((c) => [c.id, c]));

  function el(tag, attrs, text) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, value);
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function svgEl(tag, attrs, text) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function day(seconds) {
    return seconds == null ? "-" : new Date(seconds * 1000).toISOString().slice(0, 10);
  }
  function count(n) { return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ","); }
  function section(id, title, wide) {
    const s = el("section", { id: id, class: wide ? "wide" : "" });
    s.appendChild(el("h2", {}, title));
    return s;
  }

  // --- header and overview
  const header = el("header");
  header.appendChild(el("h1", {}, "kovra memory: " + data.store));
  const sub = el("p", {}, "generated " + data.generated + " · read-only view of the store");
  header.appendChild(sub);
  if (data.encrypted) {
    header.appendChild(el("p", { class: "warning" },
      "This page is not encrypted: it holds the encrypted store's memories as plain text."));
  }
  app.appendChild(header);
  const main = el("main");
  app.appendChild(main);

  const o = data.overview;
  const overview = section("overview", "Overview", true);
  const cards = el("div", { class: "cards" });
  const shown = [["episodes", o.episode_count], ["sessions", o.sessions], ["knowledge", o.semantic_node_count],
    ["categories", o.category_count], ["links", o.link_count], ["preferences", o.preference_count],
    ["impressions", o.impression_count], ["backlog", o.backlog]];
  for (const [name, value] of shown) {
    const card = el("div", { class: "card", "data-count": name });
    card.appendChild(el("b", {}, count(value)));
    card.appendChild(el("span", {}, name));
    cards.appendChild(card);
  }
  overview.appendChild(cards);
  const kinds = Object.entries(o.knowledge_by_type).map(([k, n]) => n + " " + k).join(", ") || "none";
  const policy = Object.entries(o.retention).filter(([, v]) => v !== null).map(([k, v]) => k + " " + v);
  overview.appendChild(el("p", { class: "note" }, "from " + day(o.first) + " to " + day(o.last) +
    " · knowledge by type: " + kinds + " · retention: " + (policy.length ? policy.join(", ") : "none (nothing expires)") +
    " · backlog: " + count(o.backlog) + " episodes waiting for consolidation"));
  main.appendChild(overview);

  // --- scope filter state, shared by the timeline and the knowledge list
  let scope = "";
  const inScope = (k) => !scope || k.scope.includes(scope);

  // --- timeline
  const timeline = section("timeline", "Timeline of sessions and knowledge", true);
  const W = 1100, LEFT = 90, RIGHT = 20;
  const types = ["fact", "relationship", "event", "concept"];
  const laneY = { sessions: 30 };
  types.forEach((t, i) => { laneY[t] = 70 + i * 34; });
  const H = 70 + types.length * 34 + 10;
  const times = [];
  for (const s of data.sessions.items) times.push(s.first, s.last);
  for (const k of data.knowledge.items) times.push(k.obs);
  const t0 = times.length ? Math.min(...times) : 0;
  const t1 = times.length ? Math.max(...times) : 1;
  const x = (t) => LEFT + (t1 > t0 ? (t - t0) / (t1 - t0) : 0.5) * (W - LEFT - RIGHT);
  const svg = svgEl("svg", { viewBox: "0 0 " + W + " " + H, role: "img", "aria-label": "timeline" });
  const defs = svgEl("defs");
  const marker = svgEl("marker", { id: "arrow", viewBox: "0 0 10 10", refX: 9, refY: 5, markerWidth: 7,
    markerHeight: 7, orient: "auto-start-reverse" });
  marker.appendChild(svgEl("path", { d: "M 0 0 L 10 5 L 0 10 z", fill: "#b5485d" }));
  defs.appendChild(marker);
  svg.appendChild(defs);
  svg.appendChild(svgEl("text", { x: 4, y: laneY.sessions + 4, class: "lane-label" },
    "sessions"));
  types.forEach((t) => svg.appendChild(svgEl("text", { x: 4, y: laneY[t] + 4, class: "lane-label" }, t)));
  const sessionRects = [];
  for (const s of data.sessions.items) {
    const x0 = x(s.first), w = Math.max(3, x(s.last) - x0);
    const r = svgEl("rect", { x: x0, y: laneY.sessions - 8, width: w, height: 16, class: "session" });
    sessionRects.push([r, s]);
    const what = data.sessions.aggregated
      ? s.sessions + " sessions, " + s.turns + " turns, " + day(s.first) + " to " + day(s.last)
      : s.id + ": " + s.turns + " turns, " + day(s.first);
    r.appendChild(svgEl("title", {}, what));
    svg.appendChild(r);
  }
  const dotAt = new Map();
  const dots = [];
  for (const k of data.knowledge.items) {
    const lane = laneY[k.type] !== undefined ? laneY[k.type] : laneY.concept;
    const jitter = ((k.id * 7919) % 17) - 8;
    const cx = x(k.obs), cy = lane + jitter;
    dotAt.set(k.id, [cx, cy]);
    const c = svgEl("circle", { cx: cx, cy: cy, r: 4, class: "dot " + k.type + (k.by != null ? " superseded" : ""),
      "data-id": k.id });
    svg.appendChild(c);
    dots.push([c, k]);
  }
  const labelled = data.changes.length <= 12;
  data.changes.forEach((change, i) => {
    const a = dotAt.get(change.old), b = dotAt.get(change.new);
    if (!a || !b) return;
    // Arrows between the same two times would coincide: each bends its own height.
    const mx = (a[0] + b[0]) / 2, my = Math.min(a[1], b[1]) - 18 - 9 * (i % 4);
    const path = svgEl("path", { d: "M " + a[0] + " " + a[1] + " Q " + mx + " " + my + " " + b[0] + " " + b[1],
      class: "replaced", "marker-end": "url(#arrow)", "data-old": change.old, "data-new": change.new });
    path.appendChild(svgEl("title", {}, "#" + change.old + " replaced by #" + change.new + " on " + day(change.at)));
    svg.appendChild(path);
    if (labelled) svg.appendChild(svgEl("text", { x: mx + (i - (data.changes.length - 1) / 2) * 70, y: my + 8,
      class: "replaced-label", "text-anchor": "middle" }, "replaced by"));
  });
  timeline.appendChild(svg);
  // One caption for every dot (a title each would double the drawing's elements).
  const caption = el("p", { id: "timeline-caption", class: "note" }, "Point at a dot to read it.");
  svg.addEventListener("mouseover", (event) => {
    const k = byId.get(Number(event.target.getAttribute && event.target.getAttribute("data-id")));
    if (k && event.target.tagName === "circle") {
      caption.textContent = "#" + k.id + " · " + k.type + " · observed " + day(k.obs) + " · " + k.text +
        (k.by != null ? " (replaced by #" + k.by + ")" : "");
    }
  });
  timeline.appendChild(caption);
  if (data.sessions.aggregated) {
    timeline.appendChild(el("p", { class: "note" }, count(data.sessions.total) + " sessions drawn as " +
      data.sessions.items.length + " time bins."));
  }
  const changeNote = data.knowledge.replaced_total > data.changes.length
    ? " (the newest " + data.changes.length + " of " + count(data.knowledge.replaced_total) + ")" : "";
  timeline.appendChild(el("h2", {}, "What changed" + changeNote));
  const changesList = el("ul", { id: "changes-list" });
  for (const change of data.changes) {
    const before = byId.get(change.old), after = byId.get(change.new);
    const li = el("li", { "data-old": change.old, "data-new": change.new });
    li.appendChild(el("span", { class: "meta" }, day(change.at) + " "));
    li.appendChild(el("span", { class: "was" }, before ? before.text : "#" + change.old));
    li.appendChild(document.createTextNode(" replaced by "));
    li.appendChild(el("b", {}, after ? after.text : "#" + change.new));
    changesList.appendChild(li);
  }
  if (!data.changes.length) changesList.appendChild(el("li", { class: "meta" }, "nothing has been replaced"));
  timeline.appendChild(changesList);
  main.appendChild(timeline);

  // --- categories
  const cats = section("categories", "Categories (size: members; colour: stability)", true);
  const map = el("div", { class: "treemap" });
  const biggest = Math.max(1, ...data.categories.map((c) => c.size));
  const members = el("div", { id: "cat-members" });
  function showMembers(category, box) {
    for (const b of map.querySelectorAll(".cat.selected")) b.classList.remove("selected");
    box.classList.add("selected");
    members.replaceChildren();
    members.appendChild(el("b", {}, category.label + " — " + category.size + " members, stability " +
      category.stability.toFixed(2)));
    const list = el("ul");
    for (const [id, text] of category.members) list.appendChild(el("li", { "data-id": id }, text));
    if (category.more) list.appendChild(el("li", { class: "meta" }, "and " + count(category.more) + " more"));
    if (!category.members.length) list.appendChild(el("li", { class: "meta" }, "no current members"));
    members.appendChild(list);
  }
  for (const c of data.categories) {
    const share = Math.sqrt(c.size / biggest);
    const hue = Math.round(10 + 200 * Math.max(0, Math.min(1, c.stability)));
    const box = el("div", { class: "cat", "data-id": c.id, tabindex: "0",
      title: c.label + ": " + c.size + " members, stability " + c.stability.toFixed(2) });
    box.style.flex = "0 0 " + Math.round(60 + 220 * share) + "px";
    box.style.height = Math.round(28 + 50 * share) + "px";
    box.style.background = "hsl(" + hue + ", 55%, 45%)";
    box.textContent = c.label + " (" + c.size + ")";
    box.addEventListener("click", () => showMembers(c, box));
    box.addEventListener("mouseenter", () => showMembers(c, box));
    box.addEventListener("keydown", (e) => { if (e.key === "Enter") showMembers(c, box); });
    map.appendChild(box);
  }
  if (!data.categories.length) map.appendChild(el("p", { class: "note" }, "no categories yet"));
  cats.appendChild(map);
  cats.appendChild(el("p", { class: "note" }, "Click or hover a category to list its members."));
  cats.appendChild(members);
  main.appendChild(cats);

  // --- graph of the strongest links
  const graph = section("graph", "Strongest links (" + data.graph.nodes.length + " nodes, " +
    data.graph.edges.length + " of " + count(data.graph.links_total) + " links)", true);
  const GW = 1100, GH = 520;
  const n = data.graph.nodes.length;
  // A force layout (repulsion between nodes closer than a few spring
  // lengths, springs along the links, a pull to the middle that keeps the
  // separate parts together), on flat arrays: at most 200 nodes, 200 steps.
  const px = new Float64Array(n), py = new Float64Array(n), fx = new Float64Array(n), fy = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const angle = 2 * Math.PI * i / Math.max(1, n);
    px[i] = GW / 2 + 150 * Math.cos(angle); py[i] = GH / 2 + 150 * Math.sin(angle);
  }
  const k = Math.sqrt(GW * GH / Math.max(1, n)) * 0.6, k2 = k * k, reach = 16 * k2;
  let heat = GW / 10;
  for (let step = 0; step < 200 && n > 1; step++) {
    fx.fill(0); fy.fill(0);
    for (let i = 0; i < n; i++) {
      for (let j = i + 1; j < n; j++) {
        const dx = px[i] - px[j], dy = py[i] - py[j], d2 = dx * dx + dy * dy;
        if (d2 > reach) continue;
        const f = k2 / Math.max(0.01, d2);
        fx[i] += dx * f; fy[i] += dy * f; fx[j] -= dx * f; fy[j] -= dy * f;
      }
    }
    for (const e of data.graph.edges) {
      const dx = px[e.s] - px[e.t], dy = py[e.s] - py[e.t];
      const f = Math.max(0.1, Math.sqrt(dx * dx + dy * dy)) / k;
      fx[e.s] -= dx * f; fy[e.s] -= dy * f; fx[e.t] += dx * f; fy[e.t] += dy * f;
    }
    for (let i = 0; i < n; i++) {
      fx[i] += (GW / 2 - px[i]) * 0.006 * k; fy[i] += (GH / 2 - py[i]) * 0.012 * k;
      const len = Math.max(0.01, Math.sqrt(fx[i] * fx[i] + fy[i] * fy[i])), move = Math.min(len, heat);
      px[i] = Math.min(GW - 10, Math.max(10, px[i] + fx[i] / len * move));
      py[i] = Math.min(GH - 10, Math.max(10, py[i] + fy[i] / len * move));
    }
    heat *= 0.98;
  }
  const pos = Array.from(px, (xv, i) => [xv, py[i]]);
  const gsvg = svgEl("svg", { viewBox: "0 0 " + GW + " " + GH, role: "img", "aria-label": "link graph" });
  for (const e of data.graph.edges) {
    const line = svgEl("line", { x1: pos[e.s][0], y1: pos[e.s][1], x2: pos[e.t][0], y2: pos[e.t][1], class: "edge",
      "stroke-width": (0.5 + 3 * Math.min(1, e.w)).toFixed(2) });
    line.appendChild(svgEl("title", {}, e.type + " " + e.w));
    gsvg.appendChild(line);
  }
  // Every node is named on hover; the most connected (all of a small graph) also in the drawing.
  const degree = data.graph.nodes.map(() => 0);
  for (const e of data.graph.edges) { degree[e.s]++; degree[e.t]++; }
  const named = new Set(degree.map((d, i) => [d, i]).sort((p, q) => q[0] - p[0] || p[1] - q[1])
    .slice(0, 60).map((p) => p[1]));
  data.graph.nodes.forEach((node, i) => {
    const c = svgEl("circle", { cx: pos[i][0], cy: pos[i][1], r: 3 + Math.min(5, degree[i] / 3),
      class: "gnode " + node.type });
    c.appendChild(svgEl("title", {}, node.type + " #" + node.id + ": " + node.label));
    gsvg.appendChild(c);
    if (named.has(i)) gsvg.appendChild(svgEl("text", { x: pos[i][0] + 7, y: pos[i][1] + 3, class: "glabel" },
      node.label.length > 28 ? node.label.slice(0, 27) + "\u2026" : node.label));
  });
  graph.appendChild(gsvg);
  main.appendChild(graph);

  // --- knowledge list, search box and scope filter
  const list = section("knowledge", "Knowledge", true);
  const controls = el("div", { class: "controls" });
  const search = el("input", { id: "search", type: "search", placeholder: "Filter the knowledge by its words…",
    "aria-label": "filter the knowledge" });
  const scopes = el("select", { id: "scope", "aria-label": "scope" });
  scopes.appendChild(el("option", { value: "" }, "every scope"));
  for (const s of data.scopes) scopes.appendChild(el("option", { value: s.label }, s.label + " (" + s.nodes + ")"));
  controls.appendChild(search);
  controls.appendChild(scopes);
  list.appendChild(controls);
  const counter = el("p", { id: "shown", class: "note" });
  list.appendChild(counter);
  const ul = el("ul", { id: "knowledge-list" });
  const rows = [];
  for (const item of data.knowledge.items) {
    const li = el("li", { "data-id": item.id });
    const text = el("div", {}, item.text);
    if (item.by != null) text.className = "was";
    li.appendChild(text);
    const meta = el("div", { class: "meta" });
    const category = item.cat != null && categoryById.get(item.cat);
    meta.textContent = "#" + item.id + " · " + item.type + " · confidence " + item.conf.toFixed(2) + " · observed " +
      day(item.obs) + " · " + item.corr + "× · " + (category ? category.label : "uncategorised") +
      (item.by != null ? " · replaced by #" + item.by : "") + " ";
    for (const pair of item.scope) meta.appendChild(el("span", { class: "tag" }, pair));
    li.appendChild(meta);
    ul.appendChild(li);
    rows.push([li, item, item.text.toLowerCase()]);
  }
  list.appendChild(ul);
  const partial = data.knowledge.items.length < data.knowledge.total + data.knowledge.replaced_total;
  function filter() {
    const words = search.value.toLowerCase().split(/\s+/).filter(Boolean);
    let visible = 0;
    for (const [li, item, text] of rows) {
      const keep = inScope(item) && words.every((w) => text.includes(w));
      li.classList.toggle("hidden", !keep);
      if (keep) visible++;
    }
    for (const [dot, item] of dots) dot.classList.toggle("dim", !inScope(item));
    // (Binned sessions mix scopes: they stay as they are.)
    for (const [rect, s] of sessionRects) rect.classList.toggle("dim", !data.sessions.aggregated && !inScope(s));
    counter.textContent = visible + " of " + rows.length + " shown" + (partial ? " (the page carries " +
      rows.length + " of " + count(data.knowledge.total) + " current nodes: every changed one, then the most confident)" : "");
  }
  search.addEventListener("input", filter);
  scopes.addEventListener("change", () => { scope = scopes.value; filter(); });
  filter();
  main.appendChild(list);
  document.body.setAttribute("data-ready", "true");
  performance.mark("kovra-ready");   // when the page is drawn (the bench reads it)
})();
