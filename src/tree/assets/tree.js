"use strict";

// The live tree page: reads /api/v1/tree every few seconds and shows
// namespaces ▸ devices ▸ qdiscs ▸ classes ▸ filters ▸ actions as nested
// <details> elements. Every element is keyed (data-key) and updated in place,
// so that what the user opened stays open and the page does not jump; a
// closed element holds no children, and they are built when it is opened.
// Every name from the kernel goes into the page as text (textContent), never
// as markup.

(() => {
  const API = "/api/v1/tree";
  const FETCH_TIMEOUT_MS = 15000;
  // Up to this many objects in a reading, devices and objects start open;
  // above, they start closed and the user opens what they want to see.
  const SMALL_TREE = 300;
  const UNITS = ["", "K", "M", "G", "T"];

  const state = {
    data: null,
    interval: 5,
    timer: 0,
    inFlight: false,
    // Backlog of each object (by key) in the reading shown and the one before.
    backlog: new Map(),
    previousBacklog: new Map(),
    standing: new Set(),
    keys: new WeakMap(),        // node -> its key in this reading
    deviceMarks: new WeakMap(), // device -> {dropping, backlogged}
    small: true,
    // What the user opened or closed, by key; keys not here take the default.
    open: new Map(),
    openValues: new Map(),
    // Elements whose open state the page set itself, and to what.
    setByPage: new WeakMap(),
    dataOf: new WeakMap(),      // element -> {data, context} it shows
    filters: {namespace: "", device: "", kind: ""},
    shown: null,                // with a kind filter: the nodes that match or lead to a match
  };

  // ------------------------------------------------------------ formatting

  function trimZeros(text) {
    return text.includes(".") ? text.replace(/\.?0+$/, "") : text;
  }

  // A number with 1000-based units and three significant digits: 5000000 ->
  // "5M", 1234 -> "1.23K", 0.0125 -> "0.0125".
  function scaled(value) {
    let v = Math.abs(value);
    let unit = 0;
    while (v >= 1000 && unit < UNITS.length - 1) {
      v /= 1000;
      unit += 1;
    }
    let text = v < 1 ? v.toPrecision(3) : v.toFixed(v >= 100 ? 0 : v >= 10 ? 1 : 2);
    if (Number(text) >= 1000 && unit < UNITS.length - 1) {
      v /= 1000;
      unit += 1;
      text = v.toFixed(2);
    }
    return (value < 0 ? "-" : "") + trimZeros(text) + UNITS[unit];
  }

  // A rate given in bytes per second, in bits as tc prints it ("5Mbit").
  const bitRate = (bytesPerSecond) => scaled(bytesPerSecond * 8) + "bit";

  function duration(seconds) {
    const s = Math.abs(seconds);
    if (s >= 1) return trimZeros(seconds.toFixed(2)) + "s";
    if (s >= 1e-3) return trimZeros((seconds * 1e3).toPrecision(3)) + "ms";
    return trimZeros((seconds * 1e6).toPrecision(3)) + "us";
  }

  const isNumber = (v) => typeof v === "number" && Number.isFinite(v);
  const plain = (v) => (isNumber(v) ? String(v) : v === null ? "null" : String(v));

  function clock(unixSeconds) {
    return new Date(unixSeconds * 1000).toLocaleTimeString();
  }

  // ------------------------------------------------------------------- DOM

  function make(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  }

  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  function setTitle(element, title) {
    if (element.title !== title) element.title = title;
  }

  // Brings a container's children in line with `items` ({key, ...}): keeps
  // the elements whose key is still there, in the new order, builds the new
  // ones with `build` and brings each up to date with `update`.
  function reconcile(container, items, build, update) {
    const existing = new Map();
    for (const child of container.children) existing.set(child.dataset.key, child);
    let next = container.firstElementChild;
    for (const item of items) {
      let element = existing.get(item.key);
      if (element) existing.delete(item.key);
      else element = build(item);
      update(element, item);
      if (element === next) next = next.nextElementSibling;
      else container.insertBefore(element, next);
    }
    for (const stale of existing.values()) stale.remove();
  }

  function setOpen(details, open) {
    if (details.open !== open) {
      state.setByPage.set(details, open);
      details.open = open;
    }
  }

  function wantOpen(store, key, fallback) {
    return store.has(key) ? store.get(key) : fallback;
  }

  // ------------------------------------------------------------- the data

  function nodeKey(namespace, device, node) {
    const parts = [namespace, device, node.object, node.handle, node.parent];
    if (node.object === "action") parts.push(node.kind);
    return parts.join("/");
  }

  const childrenOf = (node) => (Array.isArray(node.children) ? node.children : []);
  const valuesOf = (node) => node.values || {};
  const ratesOf = (node) => node.rates || {};

  function walk(nodes, visit) {
    for (const node of nodes || []) {
      visit(node);
      walk(childrenOf(node), visit);
    }
  }

  function backlogOf(node) {
    const backlog = valuesOf(node).backlog_total;
    return isNumber(backlog) ? backlog : 0;
  }

  const isDropping = (node) => ratesOf(node).drops_total > 0;

  // Takes in a new reading: keys every object, notes backlogs against the
  // reading before, then shows it.
  function accept(data) {
    const sameReading = state.data !== null && state.data.time === data.time;
    const keys = new WeakMap();
    const deviceMarks = new WeakMap();
    const backlog = new Map();
    let count = 0;
    for (const namespace of data.namespaces) {
      for (const device of namespace.devices || []) {
        const seen = new Map();
        const marks = {dropping: false, backlogged: false};
        walk(device.nodes, (node) => {
          let key = nodeKey(namespace.name, device.name, node);
          // Objects the key cannot tell apart (filters of one handle under
          // different priorities) are numbered in their order.
          const times = (seen.get(key) || 0) + 1;
          seen.set(key, times);
          if (times > 1) key += "#" + times;
          keys.set(node, key);
          backlog.set(key, backlogOf(node));
          if (isDropping(node)) marks.dropping = true;
          count += 1;
        });
        deviceMarks.set(device, marks);
      }
    }
    if (!sameReading) state.previousBacklog = state.backlog;
    state.backlog = backlog;
    state.standing = new Set();
    for (const [key, bytes] of backlog) {
      if (bytes > 0 && state.previousBacklog.get(key) > 0) state.standing.add(key);
    }
    for (const namespace of data.namespaces) {
      for (const device of namespace.devices || []) {
        const marks = deviceMarks.get(device);
        walk(device.nodes, (node) => {
          if (state.standing.has(keys.get(node))) marks.backlogged = true;
        });
      }
    }
    state.keys = keys;
    state.deviceMarks = deviceMarks;
    state.small = count <= SMALL_TREE;
    state.data = data;
    state.count = count;
    render();
  }

  // ------------------------------------------------------------- filtering

  function readFilters() {
    for (const name of ["namespace", "device", "kind"]) {
      state.filters[name] = document.getElementById("filter-" + name).value.trim().toLowerCase();
    }
    state.shown = null;
    if (state.filters.kind && state.data) {
      const shown = new WeakSet();
      const visit = (node) => {
        let any = String(node.kind).toLowerCase().includes(state.filters.kind);
        for (const child of childrenOf(node)) any = visit(child) || any;
        if (any) shown.add(node);
        return any;
      };
      for (const namespace of state.data.namespaces) {
        for (const device of namespace.devices || []) device.nodes.forEach(visit);
      }
      state.shown = shown;
    }
  }

  const nodeShown = (node) => state.shown === null || state.shown.has(node);

  function deviceShown(device) {
    return String(device.name).toLowerCase().includes(state.filters.device) &&
      (state.shown === null || (device.nodes || []).some(nodeShown));
  }

  function namespaceShown(namespace) {
    if (!String(namespace.name).toLowerCase().includes(state.filters.namespace)) return false;
    if (!state.filters.device && state.shown === null) return true;
    return (namespace.devices || []).some(deviceShown);
  }

  // With a kind filter, the way to every match is opened for as long as the
  // filter stands; what the user opened or closed is kept for afterwards.
  const filtering = () => state.shown !== null;

  // -------------------------------------------------------------- rendering

  function render() {
    const data = state.data;
    if (!data) return;
    readFilters();
    renderStatus(data);
    renderBanner(data);
    const tree = document.getElementById("tree");
    const namespaces = data.namespaces.filter(namespaceShown)
      .map((namespace) => ({key: String(namespace.name), data: namespace}));
    const empty = document.getElementById("tree-empty");
    if (namespaces.length === 0) {
      if (!empty) {
        const note = make("p", "empty", "");
        note.id = "tree-empty";
        tree.before(note);
      }
      setText(document.getElementById("tree-empty"), data.namespaces.length === 0
        ? "This reading holds no namespace." : "Nothing matches the filter.");
    } else if (empty) {
      empty.remove();
    }
    reconcile(tree, namespaces, buildNamespace, updateNamespace);
  }

  function renderStatus(data) {
    const status = document.getElementById("status");
    let time = status.querySelector("time");
    if (!time) {
      status.textContent = "";
      time = make("time");
      time.id = "reading-time";
      status.append("Reading of ", time, make("span", "interval"), make("span", "count"));
    }
    const iso = new Date(data.time * 1000).toISOString();
    if (time.dateTime !== iso) time.dateTime = iso;
    setText(time, clock(data.time));
    setText(status.querySelector(".interval"), isNumber(data.interval_seconds)
      ? `, ${trimZeros(data.interval_seconds.toFixed(2))} s after the one before`
      : ", the first: rates follow with the next");
    setText(status.querySelector(".count"), ` · ${state.count} objects`);
  }

  function renderBanner(data) {
    const banner = document.getElementById("banner");
    const collectors = (data.collectors || []).filter((c) => c.ok === false).map((c) => c.name);
    const namespaces = data.namespaces.filter((n) => n.ok === false).map((n) => n.name);
    const parts = [];
    if (collectors.length) parts.push("collectors " + collectors.join(", "));
    if (namespaces.length) parts.push("namespaces " + namespaces.join(", "));
    banner.hidden = parts.length === 0;
    setText(banner, parts.length ? "Failed in this reading: " + parts.join("; ") : "");
  }

  // The parts of each element that updates touch, found once when it is built.
  const partsOf = new WeakMap();

  // A <details> of the tree: a summary with the given spans, and a body with
  // the children (and, for objects, more) built only while it is open.
  function branch(className, key, tag, names) {
    const details = make("details", className);
    details.dataset.key = key;
    const summary = make("summary");
    summary.append(make("span", "tag", tag), " ");
    const parts = {summary, body: make("div", "body"), kids: make("div", "kids")};
    for (const name of names) {
      parts[name] = make("span", name);
      summary.append(parts[name], " ");
    }
    parts.body.append(parts.kids);
    details.append(summary, parts.body);
    partsOf.set(details, parts);
    return details;
  }

  // Namespaces.

  function buildNamespace(item) {
    return branch("namespace", item.key, "namespace", ["name", "count", "state"]);
  }

  function updateNamespace(element, item) {
    const namespace = item.data;
    const parts = partsOf.get(element);
    state.dataOf.set(element, item);
    const failed = namespace.ok === false;
    element.classList.toggle("failed", failed);
    setText(parts.name, String(namespace.name));
    const devices = (namespace.devices || []).length;
    setText(parts.count, devices === 1 ? "1 device" : `${devices} devices`);
    setText(parts.state, failed ? "failed" : "");
    parts.state.classList.toggle("mark", failed);
    setOpen(element, filtering() || wantOpen(state.open, item.key, true));
    fill(element);
  }

  function fillNamespace(element, item) {
    const devices = (item.data.devices || []).filter(deviceShown).map((device) => ({
      key: item.key + "/" + device.name, data: device, namespace: item.data,
    }));
    reconcile(partsOf.get(element).kids, devices, buildDevice, updateDevice);
  }

  // Devices.

  function buildDevice(item) {
    return branch("device", item.key, "device", ["name", "count", "rate", "marks"]);
  }

  function updateDevice(element, item) {
    const device = item.data;
    const parts = partsOf.get(element);
    state.dataOf.set(element, item);
    setText(parts.name, String(device.name));
    let objects = 0;
    walk(device.nodes, () => { objects += 1; });
    setText(parts.count, objects === 1 ? "1 object" : `${objects} objects`);
    // What leaves through the root qdisc.
    const root = (device.nodes || []).find((n) => n.object === "qdisc" && n.parent === "root");
    const rate = root ? ratesOf(root).bytes_total : undefined;
    setText(parts.rate, isNumber(rate) ? "egress " + bitRate(rate) : "");
    setTitle(parts.rate, isNumber(rate) ? `${rate.toFixed(1)} bytes/s` : "");
    const marks = state.deviceMarks.get(device) || {};
    element.classList.toggle("has-dropping", Boolean(marks.dropping));
    element.classList.toggle("has-backlog", Boolean(marks.backlogged));
    setText(parts.marks,
      [marks.dropping ? "dropping inside" : "", marks.backlogged ? "backlog inside" : ""]
        .filter(Boolean).join(" · "));
    setOpen(element, filtering() || wantOpen(state.open, item.key, state.small));
    fill(element);
  }

  function fillDevice(element, item) {
    const namespace = item.namespace.name;
    const device = item.data;
    const nodes = (device.nodes || []).filter(nodeShown).map((node) => ({
      key: state.keys.get(node) || nodeKey(namespace, device.name, node), data: node,
    }));
    reconcile(partsOf.get(element).kids, nodes, buildNode, updateNode);
  }

  // Objects: qdiscs, classes, filters, actions.

  const STATS = ["rate", "pps", "drops", "overlimits", "backlog", "extra"];

  function buildNode(item) {
    const node = item.data;
    const element = branch("node " + String(node.object), item.key, String(node.object),
      ["kind", "handle", "parent"]);
    element.dataset.object = String(node.object);
    element.dataset.kind = String(node.kind);
    element.dataset.handle = String(node.handle);
    const parts = partsOf.get(element);
    if (node.object === "class" && node.kind === "htb") {
      parts.htb = buildHtbBar();
      parts.summary.append(parts.htb.holder, " ");
    }
    const stats = make("span", "stats");
    for (const name of STATS) {
      parts[name] = make("span", "stat " + name);
      stats.append(parts[name]);
    }
    parts.marks = make("span", "marks");
    parts.summary.append(stats, parts.marks);
    return element;
  }

  // What an object's body holds before its children, made when it is first
  // opened: the discipline's own line, CAKE's tins, and all its values.
  function nodeBody(element, key) {
    const parts = partsOf.get(element);
    if (!parts.values) {
      parts.line = make("div", "details-line");
      parts.tins = make("div", "tins");
      parts.values = make("details", "values");
      parts.valuesSummary = make("summary", "", "all values");
      parts.valuesBody = make("div", "values-body");
      parts.values.append(parts.valuesSummary, parts.valuesBody);
      parts.values.dataset.valuesOf = key;
      parts.body.prepend(parts.line, parts.tins, parts.values);
    }
    return parts;
  }

  function buildHtbBar() {
    const bar = {
      holder: make("span", "htb"), text: make("span", "htb-rate"), bar: make("span", "bar"),
      fill: make("span", "fill"), marker: make("span", "guaranteed"), mark: make("span", "borrow-mark"),
    };
    bar.bar.append(bar.fill, bar.marker);
    bar.holder.append(bar.text, " ", bar.bar, " ", bar.mark);
    return bar;
  }

  // A counter's rate as text: "" where the object has no such counter, and a
  // dash while it has no rate yet (first reading, or an object new since).
  function rateText(node, name, format) {
    const rate = ratesOf(node)[name];
    if (isNumber(rate)) return format(rate);
    return name in valuesOf(node) ? format(null) : "";
  }

  // Formats for rateText: a number, or the dash for none yet.
  const perSecond = (label, unit) => (rate) =>
    label + (rate === null ? "–" : scaled(rate)) + unit;

  function updateNode(element, item) {
    const node = item.data;
    const parts = partsOf.get(element);
    state.dataOf.set(element, item);
    const values = valuesOf(node);
    const rates = ratesOf(node);
    setText(parts.kind, String(node.kind));
    setText(parts.handle, String(node.handle));
    setText(parts.parent, "parent " + String(node.parent));

    setText(parts.rate, rateText(node, "bytes_total", (r) => (r === null ? "–bit" : bitRate(r))));
    setTitle(parts.rate, isNumber(rates.bytes_total) ? `${rates.bytes_total.toFixed(1)} bytes/s` : "");
    setText(parts.pps, rateText(node, "packets_total", perSecond("", "pps")));
    setText(parts.drops, rateText(node, "drops_total", perSecond("drops ", "/s")));
    setTitle(parts.drops, isNumber(values.drops_total) ? `${values.drops_total} dropped in all` : "");
    setText(parts.overlimits, rateText(node, "overlimits_total", perSecond("overlimits ", "/s")));
    const hasBacklog = "backlog_total" in values || "qlen_total" in values;
    setText(parts.backlog, hasBacklog
      ? `backlog ${plain(values.backlog_total ?? 0)}b ${plain(values.qlen_total ?? 0)}p` : "");
    setText(parts.extra, extraText(node));

    const dropping = isDropping(node);
    const backlogged = state.standing.has(item.key);
    element.classList.toggle("dropping", dropping);
    element.classList.toggle("backlogged", backlogged);
    const borrowing = parts.htb ? updateHtbBar(parts.htb, node) : false;
    element.classList.toggle("borrowing", borrowing);
    setText(parts.marks,
      [dropping ? "dropping" : "", backlogged ? "backlogged" : ""].filter(Boolean).join(" "));

    const fallback = state.small && node.object !== "action";
    setOpen(element, (filtering() && childrenOf(node).some(nodeShown)) ||
      wantOpen(state.open, item.key, fallback));
    fill(element);
  }

  // Hits of a filter, the rate and burst of a policer.
  function extraText(node) {
    const values = valuesOf(node);
    const rates = ratesOf(node);
    const parts = [];
    for (const [name, rate] of Object.entries(rates)) {
      if (name.endsWith("hits_total") && isNumber(rate)) parts.push(`hits ${scaled(rate)}/s`);
    }
    if (isNumber(values.police_rate_bytes_per_second)) {
      parts.push("police " + bitRate(values.police_rate_bytes_per_second));
    }
    if (isNumber(values.police_burst_bytes)) parts.push(`burst ${values.police_burst_bytes}b`);
    return parts.join(" ");
  }

  // The class's rate against what it is guaranteed (the marker) and what it
  // may borrow up to (the full bar); true when it sends more than guaranteed.
  function updateHtbBar(htb, node) {
    const values = valuesOf(node);
    const guaranteed = values.htb_rate_bytes_per_second;
    const ceil = values.htb_ceil_bytes_per_second;
    const current = ratesOf(node).bytes_total;
    const parts = [];
    if (isNumber(guaranteed)) parts.push("rate " + bitRate(guaranteed));
    if (isNumber(ceil)) parts.push("ceil " + bitRate(ceil));
    setText(htb.text, parts.join(" "));
    const drawn = isNumber(ceil) && ceil > 0;
    htb.bar.hidden = !drawn;
    const borrowing = isNumber(current) && isNumber(guaranteed) && current > guaranteed;
    if (drawn) {
      const share = (v) => `${(Math.min(Math.max(v / ceil, 0), 1) * 100).toFixed(1)}%`;
      const width = share(isNumber(current) ? current : 0);
      if (htb.fill.style.width !== width) htb.fill.style.width = width;
      htb.marker.hidden = !isNumber(guaranteed);
      if (isNumber(guaranteed) && htb.marker.style.left !== share(guaranteed)) {
        htb.marker.style.left = share(guaranteed);
      }
      setTitle(htb.bar, (isNumber(current) ? `now ${bitRate(current)}` : "no rate yet") +
        ` of ${parts.join(", ")}`);
    }
    setText(htb.mark, borrowing ? "borrowing" : "");
    return borrowing;
  }

  function fillNode(element, item) {
    const node = item.data;
    const parts = nodeBody(element, item.key);
    fillDisciplineLine(parts.line, node);
    fillTins(parts.tins, node);
    setOpen(parts.values, wantOpen(state.openValues, item.key, false));
    fillValues(parts, node);
    const children = childrenOf(node).filter(nodeShown).map((child) => ({
      key: state.keys.get(child), data: child,
    }));
    reconcile(parts.kids, children, buildNode, updateNode);
  }

  // fq_codel's and fq_pie's drops and ECN marks.
  function fillDisciplineLine(line, node) {
    const values = valuesOf(node);
    const rates = ratesOf(node);
    const parts = [];
    for (const name of Object.keys(values).sort()) {
      if (!/^fq_(codel|pie)_/.test(name) || !/drop|ecn/.test(name)) continue;
      const rate = rates[name];
      parts.push(name.replace(/^fq_(codel|pie)_/, "") + " " + plain(values[name]) +
        (isNumber(rate) ? ` (${scaled(rate)}/s)` : ""));
    }
    setText(line, parts.join(" · "));
    line.hidden = parts.length === 0;
  }

  const TIN_COLUMNS = [
    ["peak delay", "cake_tin_peak_delay_seconds", duration],
    ["average delay", "cake_tin_average_delay_seconds", duration],
    ["base delay", "cake_tin_base_delay_seconds", duration],
    ["drops", "cake_tin_dropped_packets_total", plain],
    ["ECN marks", "cake_tin_ecn_marked_packets_total", plain],
  ];

  // CAKE's tins as a small table.
  function fillTins(holder, node) {
    const tins = (node.nested || []).filter((series) => series.labels && "tin" in series.labels);
    holder.hidden = tins.length === 0;
    if (tins.length === 0) {
      holder.replaceChildren();
      return;
    }
    const table = make("table", "tins-table");
    const head = make("tr");
    head.append(make("th", "", "tin"));
    for (const [title] of TIN_COLUMNS) head.append(make("th", "", title));
    table.append(head);
    for (const tin of tins) {
      const row = make("tr");
      const name = tin.labels.tin_name ? `${tin.labels.tin} ${tin.labels.tin_name}` : tin.labels.tin;
      row.append(make("td", "", String(name)));
      for (const [, key, format] of TIN_COLUMNS) {
        const value = (tin.values || {})[key];
        const rate = (tin.rates || {})[key];
        let text = isNumber(value) ? format(value) : "–";
        if (isNumber(rate) && rate > 0) text += ` (+${scaled(rate)}/s)`;
        row.append(make("td", "", text));
      }
      table.append(row);
    }
    holder.replaceChildren(table);
  }

  function labelText(labels) {
    return Object.entries(labels || {}).map(([k, v]) => `${k}="${v}"`).join(", ");
  }

  // Every value of the object and of its nested series, built while open.
  function fillValues(parts, node) {
    const values = valuesOf(node);
    setText(parts.valuesSummary, `all values (${Object.keys(values).length})`);
    if (!parts.values.open) {
      parts.valuesBody.replaceChildren();
      return;
    }
    const table = make("table", "values-table");
    const row = (cells, className) => {
      const tr = make("tr", className);
      for (const cell of cells) tr.append(make("td", "", cell));
      table.append(tr);
    };
    row(["labels", labelText(node.labels), ""], "labels");
    const addSeries = (series) => {
      const rates = series.rates || {};
      for (const name of Object.keys(series.values || {}).sort()) {
        row([name, plain(series.values[name]), isNumber(rates[name]) ? `${plain(rates[name])}/s` : ""]);
      }
    };
    addSeries(node);
    for (const series of node.nested || []) {
      row([labelText(series.labels), "", ""], "nested");
      addSeries(series);
    }
    parts.valuesBody.replaceChildren(table);
  }

  // Builds what an open element holds, or drops it when closed.
  function fill(element) {
    const item = state.dataOf.get(element);
    if (!item) return;
    const parts = partsOf.get(element);
    if (!element.open) {
      parts.kids.replaceChildren();
      if (parts.values) {
        parts.tins.replaceChildren();
        parts.valuesBody.replaceChildren();
      }
      return;
    }
    if (element.classList.contains("namespace")) fillNamespace(element, item);
    else if (element.classList.contains("device")) fillDevice(element, item);
    else fillNode(element, item);
  }

  // Opening or closing: remembered when the user did it, and what the
  // element holds is built or dropped.
  function onToggle(event) {
    const details = event.target;
    if (!(details instanceof HTMLDetailsElement)) return;
    const byPage = state.setByPage.get(details);
    state.setByPage.delete(details);
    // The page built or dropped the contents when it set the state itself.
    if (byPage === details.open) return;
    if (details.classList.contains("values")) {
      state.openValues.set(details.dataset.valuesOf, details.open);
      const owner = details.closest("details.node");
      const item = owner && state.dataOf.get(owner);
      if (item) fillValues(partsOf.get(owner), item.data);
      return;
    }
    if (!details.dataset.key) return;
    if (!filtering()) state.open.set(details.dataset.key, details.open);
    fill(details);
  }

  // -------------------------------------------------------------- refresh

  function showError(message) {
    const line = document.getElementById("fetch-error");
    line.hidden = message === null;
    setText(line, message === null ? "" : message);
  }

  async function read() {
    const controller = new AbortController();
    const timeout = setTimeout(() => controller.abort(), FETCH_TIMEOUT_MS);
    try {
      const answer = await fetch(API, {
        cache: "no-store", signal: controller.signal, headers: {Accept: "application/json"},
      });
      if (!answer.ok) throw new Error(`the server answered ${answer.status} ${answer.statusText}`);
      const data = await answer.json();
      if (!data || !Array.isArray(data.namespaces) || !isNumber(data.time)) {
        throw new Error("the answer is not a tree");
      }
      return data;
    } catch (error) {
      const reason = error.name === "AbortError" ? "no answer in time" : error.message;
      const kept = state.data ? `; showing the reading of ${clock(state.data.time)}` : "";
      showError(`Reading the tree failed at ${new Date().toLocaleTimeString()}: ${reason}${kept}`);
      return null;
    } finally {
      clearTimeout(timeout);
    }
  }

  async function refresh() {
    clearTimeout(state.timer);
    state.timer = 0;
    if (state.inFlight) return;
    state.inFlight = true;
    try {
      const data = await read();
      if (data) {
        showError(null);
        accept(data);
      }
    } finally {
      state.inFlight = false;
      schedule();
    }
  }

  function schedule() {
    clearTimeout(state.timer);
    state.timer = 0;
    if (document.hidden || state.inFlight) return;
    state.timer = setTimeout(refresh, state.interval * 1000);
  }

  function start() {
    const interval = document.getElementById("interval");
    state.interval = Number(interval.value) || 5;
    interval.addEventListener("change", () => {
      state.interval = Number(interval.value) || 5;
      schedule();
    });
    for (const name of ["namespace", "device", "kind"]) {
      document.getElementById("filter-" + name).addEventListener("input", render);
    }
    document.getElementById("tree").addEventListener("toggle", onToggle, true);
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) {
        clearTimeout(state.timer);
        state.timer = 0;
      } else {
        refresh();
      }
    });
    refresh();
  }

  start();
})();
