// The console page: shows the state from /api/state and /api/events, and
// runs every change as one control command through /api/command. The token
// travels in an HttpOnly cookie; requests go with same-origin credentials.
"use strict";

(() => {
  const CHART_WINDOW_MS = 5 * 60 * 1000;
  const CHART_MAX_POINTS = 1500;  // per series
  const CHART_SAMPLE_MS = 1000;   // a point even when nothing changed
  const ROWS_SHOWN = 500;         // traffic rows kept in the table
  const LINES_KEPT = 5000;        // traffic lines kept for filtering and while paused
  const ROWS_EVERY_MS = 250;      // new rows go in at most this often: a flood costs the
                                  // browser a few table updates a second, not one a frame
  const RETRY_MS = 3000;          // a closed event stream is opened again after this

  const $ = (id) => document.getElementById(id);

  // The device's fields: the name in the state JSON, the control port's
  // `set` field, and for a number the least value it takes (toggles are 0
  // or 1). Each gets a row: its value in an element with data-field, and a
  // toggle or a number input that runs `set`.
  const DEVICE_FIELDS = [
    {name: "camera", label: "Camera", set: "connected"},
    {name: "acquiring", label: "Acquisition", set: "acquiring"},
    {name: "lasers", label: "Lasers", set: "lasers"},
    {name: "interval_ms", label: "Interval (ms)", set: "interval", min: 1000},
    {name: "frame_count", label: "Frame count", set: "imagecount", min: 0},
    {name: "trigger_count", label: "Trigger count", set: "triggercount", min: 0},
  ];

  let state = null;

  // ---- Commands --------------------------------------------------------

  // Runs one control command line; resolves to {ok, text}.
  async function run(line) {
    let response;
    try {
      response = await fetch("/api/command", {
        method: "POST",
        credentials: "same-origin",
        headers: {"Content-Type": "text/plain; charset=utf-8"},
        body: line,
      });
    } catch (error) {
      return {ok: false, text: `error: the simulator did not answer (${error.message})\n`};
    }
    if (!response.ok) {
      return {ok: false, text: `error: HTTP ${response.status} ${response.statusText}\n`};
    }
    const reply = await response.json();
    refreshState();
    return reply;
  }

  // Runs `line` and shows a failure in `errorElement` (cleared on success).
  async function runShowing(line, errorElement) {
    const reply = await run(line);
    errorElement.textContent = reply.ok ? "" : reply.text.trimEnd();
    return reply;
  }

  async function refreshState() {
    try {
      const response = await fetch("/api/state", {credentials: "same-origin"});
      if (response.ok) {
        showState(await response.json());
      } else {
        setStatus(`state: HTTP ${response.status}`, "down");
      }
    } catch (error) {
      setStatus("the simulator does not answer", "down");
    }
  }

  // ---- State -----------------------------------------------------------

  function showState(next) {
    state = next;
    showMode(next.mode);
    showDevice(next.device, next.clock);
    showConnections(next.connections || [], next.cable);
    showFaults(next.faults || []);
    sample(next.device);
  }

  function showMode(mode) {
    let text = "device model";
    if (mode && mode.kind === "proxy") {
      text = `proxy to ${mode.upstream}`;
    } else if (mode && mode.kind === "replay") {
      text = `replay of ${mode.file}: ${mode.matched} matched, ${mode.missed} missed`;
    }
    $("mode").textContent = `Mode: ${text}`;
    const proxy = mode && mode.kind === "proxy";
    $("connections-table").classList.toggle("hide-upstream", !proxy);
    chart.setProxy(proxy);
  }

  function element(tag, properties, ...children) {
    const node = Object.assign(document.createElement(tag), properties);
    node.append(...children);
    return node;
  }

  // Builds the rows of DEVICE_FIELDS and wires their controls.
  function buildDeviceRows() {
    for (const field of DEVICE_FIELDS) {
      const labelId = `label-${field.name}`;
      field.output = element("output", {textContent: "—"});
      field.output.dataset.field = field.name;
      field.output.setAttribute("aria-labelledby", labelId);
      let control;
      if (field.min === undefined) {
        field.button = element("button", {type: "button", textContent: "Turn on"});
        field.button.addEventListener("click", () => {
          if (!state || !state.device) return;
          const next = state.device[field.name] === 1 ? 0 : 1;
          runShowing(`set ${field.set} ${next}`, $("device-error"));
        });
        control = field.button;
      } else {
        field.input = element("input", {type: "number", min: field.min, max: 2147483647, step: 1,
                                        inputMode: "numeric"});
        field.input.setAttribute("aria-labelledby", labelId);
        control = element("form", {className: "setter"}, field.input,
                          element("button", {type: "submit", textContent: "Set"}));
        onSubmit(control, async () => {
          if (field.input.value === "") return;
          const line = `set ${field.set} ${field.input.value}`;
          if ((await runShowing(line, $("device-error"))).ok) field.input.value = "";
        });
      }
      $("device-fields").append(element(
          "tr", {}, element("th", {scope: "row", id: labelId, textContent: field.label}),
          element("td", {}, field.output), element("td", {}, control)));
    }
  }

  function showDevice(device, clock) {
    const answers = device !== null && device !== undefined;
    $("device-note").hidden = answers;
    for (const field of DEVICE_FIELDS) {
      const value = answers ? device[field.name] : undefined;
      field.output.textContent = answers ? String(value) : "—";
      if (field.button) {
        field.output.classList.toggle("on", value === 1);
        field.button.textContent = value === 1 ? "Turn off" : "Turn on";
        field.button.setAttribute("aria-label",
                                  `${field.button.textContent} ${field.label.toLowerCase()}`);
        field.button.disabled = !answers;
      } else {
        field.input.placeholder = answers ? String(value) : "";
      }
    }
    for (const control of document.querySelectorAll("#device input, #device form button")) {
      control.disabled = !answers;
    }
    $("clock-toggle").disabled = !answers;
    if (clock) {
      $("clock-speed").textContent = answers ? `${clock.speed}×` : "—";
      $("set-speed").placeholder = String(clock.speed);
      $("clock-state").textContent = answers ? (clock.paused ? "paused" : "running") : "—";
      $("clock-toggle").textContent = clock.paused ? "Resume" : "Pause";
      $("step-ms").disabled = !answers || !clock.paused;
      $("step-form").querySelector("button").disabled = !answers || !clock.paused;
    }
  }

  function cell(row, text, className) {
    const td = row.insertCell();
    td.textContent = text;
    if (className) td.className = className;
    return td;
  }

  let shownConnections = null;
  function showConnections(connections, cable) {
    const plugged = cable !== "unplugged";
    $("cable-state").textContent = plugged ? "plugged" : "unplugged";
    $("unplug").disabled = !plugged;
    $("plug").disabled = plugged;
    const key = JSON.stringify(connections);
    if (key === shownConnections) return;
    shownConnections = key;
    const body = document.createElement("tbody");
    for (const c of connections) {
      const row = body.insertRow();
      cell(row, c.peer);
      cell(row, String(c.requests), "num");
      cell(row, String(c.replies), "num");
      cell(row, String(c.pending_bytes), "num");
      cell(row, c.since.replace(/^.*T/, "").replace(/\.\d+Z$/, "")).title = c.since;
      cell(row, c.upstream === null || c.upstream === undefined ? "" : c.upstream, "upstream-col");
    }
    $("connections-table").tBodies[0].replaceWith(body);
    $("no-connections").hidden = connections.length > 0;
  }

  let shownFaults = null;
  function showFaults(faults) {
    // Rebuilt only when the faults change, so that a button under the
    // pointer is not replaced by each state event.
    const key = JSON.stringify(faults);
    if (key === shownFaults) return;
    shownFaults = key;
    const list = document.createElement("ul");
    list.id = "fault-list";
    list.className = "fault-list";
    for (const fault of faults) {
      const item = document.createElement("li");
      item.dataset.faultId = String(fault.id);
      const id = document.createElement("span");
      id.className = "id";
      id.textContent = String(fault.id);
      const text = document.createElement("code");
      text.textContent = fault.text;
      const remove = document.createElement("button");
      remove.type = "button";
      remove.className = "danger";
      remove.textContent = "Remove";
      remove.setAttribute("aria-label", `Remove fault ${fault.id} ${fault.text}`);
      remove.addEventListener("click", () => runShowing(`fault del ${fault.id}`, $("fault-error")));
      item.append(id, text, remove);
      list.append(item);
    }
    $("fault-list").replaceWith(list);
    $("no-faults").hidden = faults.length > 0;
    $("fault-clear").disabled = faults.length === 0;
  }

  // ---- Chart -----------------------------------------------------------

  const chart = (() => {
    const frames = [];
    const triggers = [];
    const replyTimes = [];
    let proxy = false;
    let graph = null;
    if (typeof Chart !== "undefined") {
      graph = new Chart($("chart"), {
        type: "line",
        data: {
          datasets: [
            {label: "frames", data: [], borderColor: "#1f6fb2", backgroundColor: "#1f6fb2",
             yAxisID: "y"},
            {label: "triggers", data: [], borderColor: "#e67e22", backgroundColor: "#e67e22",
             yAxisID: "y"},
            {label: "reply time (ms)", data: [], borderColor: "#8e44ad", backgroundColor: "#8e44ad",
             yAxisID: "ms", showLine: false, pointRadius: 2, hidden: true},
          ],
        },
        options: {
          animation: false,
          parsing: false,
          normalized: true,
          maintainAspectRatio: false,
          elements: {point: {radius: 0}, line: {borderWidth: 1.5, tension: 0}},
          interaction: {mode: "nearest", intersect: false},
          plugins: {
            legend: {
              position: "bottom",
              labels: {boxWidth: 12, filter: (item) => (item.datasetIndex === 2) === proxy},
            },
          },
          scales: {
            x: {type: "linear", min: -300, max: 0, title: {display: true, text: "seconds ago"}},
            y: {type: "linear", beginAtZero: true, title: {display: true, text: "count"}},
            ms: {type: "linear", position: "right", beginAtZero: true, display: false,
                 title: {display: true, text: "ms"}, grid: {drawOnChartArea: false}},
          },
        },
      });
    }

    function trim(series, now) {
      let cut = 0;
      while (cut < series.length && now - series[cut].t > CHART_WINDOW_MS) cut++;
      if (series.length - cut > CHART_MAX_POINTS) cut = series.length - CHART_MAX_POINTS;
      if (cut > 0) series.splice(0, cut);
    }

    function draw() {
      if (!graph) return;
      const now = Date.now();
      for (const series of [frames, triggers, replyTimes]) trim(series, now);
      const toPoints = (series) => series.map((p) => ({x: (p.t - now) / 1000, y: p.y}));
      graph.data.datasets[0].data = toPoints(frames);
      graph.data.datasets[1].data = toPoints(triggers);
      graph.data.datasets[2].data = toPoints(replyTimes);
      // The axis spans what has been seen, up to the whole window.
      const oldest = Math.min(...[frames, triggers, replyTimes].map((s) => s.length ? s[0].t : now));
      graph.options.scales.x.min = Math.max(-CHART_WINDOW_MS / 1000,
                                            Math.min(-10, Math.floor((oldest - now) / 1000)));
      graph.update("none");
    }

    return {
      add(device) {
        if (!device) return;
        const t = Date.now();
        frames.push({t, y: device.frame_count});
        triggers.push({t, y: device.trigger_count});
        trim(frames, t);
        trim(triggers, t);
      },
      addReplyTime(t, ms) {
        replyTimes.push({t, y: ms});
        trim(replyTimes, t);
      },
      setProxy(on) {
        if (on === proxy || !graph) return;
        proxy = on;
        // Relaying, the counts are the server's, which the console cannot see.
        graph.data.datasets[0].hidden = on;
        graph.data.datasets[1].hidden = on;
        graph.data.datasets[2].hidden = !on;
        graph.options.scales.y.display = !on;
        graph.options.scales.ms.display = on;
        $("chart-title").textContent =
            on ? "Reply times, last 5 minutes" : "Counts, last 5 minutes";
        graph.update("none");
      },
      draw,
    };
  })();

  let lastSample = 0;
  function sample(device) {
    // Bursts of state events add at most one point each 100 ms.
    const now = Date.now();
    if (now - lastSample < 100) return;
    lastSample = now;
    chart.add(device);
  }

  setInterval(() => {
    if (state && Date.now() - lastSample >= CHART_SAMPLE_MS) sample(state.device);
    chart.draw();
  }, CHART_SAMPLE_MS);

  // ---- Traffic ---------------------------------------------------------

  const traffic = {
    lines: [],        // the lines as received, the newest last, at most LINES_KEPT
    queue: [],        // lines not yet in the table
    paused: false,
    scheduled: false,
    skipped: 0,       // lines dropped from the queue before they were shown
    droppedByServer: 0,
    received: 0,
    waiting: new Map(),  // peer -> times of its requests not yet answered
  };

  // "TIME PEER KIND REST"; for in and out, the decoded form follows " | ".
  function parseLine(text) {
    const match = /^(\S+) (\S+) (\S+) ?(.*)$/.exec(text);
    if (!match) return {time: "", peer: "", kind: "other", detail: text, type: ""};
    const [, time, peer, kind, rest] = match;
    let detail = rest.trim();
    if (kind === "in" || kind === "out") {
      const bar = rest.indexOf(" | ");
      if (bar >= 0) detail = rest.slice(bar + 3);
    }
    const typeMatch = /^TALVO_MESSAGE_(\w+)/.exec(detail);
    const type = typeMatch ? typeMatch[1] : (kind === "in" || kind === "out" ? "" : "open/close");
    return {time, peer, kind, detail, type};
  }

  function noteReplyTime(line) {
    const t = Date.parse(line.time);
    if (Number.isNaN(t)) return;
    // Replies leave in the order of their requests: each out answers the
    // peer's oldest request still waiting.
    const waiting = traffic.waiting.get(line.peer);
    if (line.kind === "in") {
      if (waiting) {
        // Far more waiting than a client keeps: its replies were lost to
        // the log's bounds, so the pairs would be wrong; start again.
        if (waiting.length >= 100) waiting.length = 0;
        waiting.push(t);
      } else if (traffic.waiting.size < 1000) {
        traffic.waiting.set(line.peer, [t]);
      }
    } else if (line.kind === "out" && waiting) {
      chart.addReplyTime(Date.now(), t - waiting.shift());
      if (waiting.length === 0) traffic.waiting.delete(line.peer);
    } else if (line.kind === "close") {
      traffic.waiting.delete(line.peer);
    }
  }

  function matches(line) {
    const type = $("filter-type").value;
    const peer = $("filter-peer").value.trim();
    if (type && line.type !== type) return false;
    if (peer && !line.peer.includes(peer)) return false;
    return true;
  }

  function rowOf(line) {
    const row = document.createElement("tr");
    cell(row, line.time.replace(/^.*T/, "").replace(/Z$/, ""));
    cell(row, line.peer);
    const kinds = ["in", "out", "open", "close"];
    cell(row, line.kind, `kind-${kinds.includes(line.kind) ? line.kind : "other"}`);
    cell(row, line.detail);
    row.title = line.time;
    return row;
  }

  function keepBounded(array, limit) {
    const over = array.length - limit;
    if (over > 0) array.splice(0, over);
    return Math.max(over, 0);
  }

  function addTraffic(texts) {
    const replyTimes = state && state.mode && state.mode.kind === "proxy";
    // Lines are parsed only when shown or filtered (and, relaying, for
    // the reply times): in a flood most are never looked at.
    for (const text of texts) {
      if (replyTimes) noteReplyTime(parseLine(text));
      traffic.lines.push(text);
      traffic.queue.push(text);
      traffic.received++;
    }
    keepBounded(traffic.lines, LINES_KEPT);
    traffic.skipped += keepBounded(traffic.queue, LINES_KEPT);
    schedule();
  }

  function schedule() {
    if (traffic.scheduled) return;
    traffic.scheduled = true;
    setTimeout(() => requestAnimationFrame(flush), ROWS_EVERY_MS);
  }

  function atBottom(scroller) {
    return scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 24;
  }

  // Puts the queued lines in the table, at most every ROWS_EVERY_MS, keeping at most
  // ROWS_SHOWN rows; paused, only the counts change.
  function flush() {
    traffic.scheduled = false;
    if (traffic.paused) {
      showCounts();
      return;
    }
    const scroller = $("traffic-scroll");
    const follow = atBottom(scroller);
    const wanted = [];
    for (let i = traffic.queue.length - 1; i >= 0 && wanted.length < ROWS_SHOWN; i--) {
      const line = parseLine(traffic.queue[i]);
      if (matches(line)) wanted.push(line);
    }
    traffic.queue = [];
    const body = $("traffic-table").tBodies[0];
    const fragment = document.createDocumentFragment();
    for (let i = wanted.length - 1; i >= 0; i--) fragment.append(rowOf(wanted[i]));
    body.append(fragment);
    while (body.rows.length > ROWS_SHOWN) body.deleteRow(0);
    if (follow) scroller.scrollTop = scroller.scrollHeight;
    showCounts();
  }

  function rebuildTraffic() {
    $("traffic-table").tBodies[0].replaceChildren();
    traffic.queue = traffic.lines.slice();
    if (traffic.paused) {
      showCounts();
    } else {
      flush();
    }
  }

  function showCounts() {
    const parts = [`${traffic.received} lines`];
    if (traffic.paused) parts.push(`${traffic.queue.length} waiting`);
    // Paused, or in a tab the browser does not draw, the queue fills.
    if (traffic.skipped) parts.push(`${traffic.skipped} skipped`);
    // Lines the simulator did not send: more than it streams a second, or
    // more than this page read in time.
    parts.push(`${traffic.droppedByServer} not sent`);
    $("traffic-counts").textContent = parts.join(" · ");
  }

  // ---- Event stream ----------------------------------------------------

  function setStatus(text, kind) {
    const status = $("stream-status");
    status.textContent = text;
    status.className = `status ${kind || ""}`;
  }

  let source = null;
  function follow() {
    source = new EventSource("/api/events", {withCredentials: true});
    source.addEventListener("open", () => setStatus("live", "live"));
    source.addEventListener("state", (event) => showState(JSON.parse(event.data)));
    source.addEventListener("traffic", (event) => addTraffic(event.data.split("\n")));
    source.addEventListener("dropped", (event) => {
      traffic.droppedByServer += Number(event.data) || 0;
      // Lines are missing: requests and replies can no longer be paired.
      traffic.waiting.clear();
      showCounts();
    });
    source.addEventListener("error", () => {
      if (source.readyState === EventSource.CLOSED) {
        // Refused (the simulator restarted with a new token, say): try again
        // later, as the browser stops on its own.
        setStatus("event stream closed; retrying", "down");
        source.close();
        setTimeout(follow, RETRY_MS);
      } else {
        setStatus("event stream lost; reconnecting…", "down");
      }
    });
  }

  // ---- Controls --------------------------------------------------------

  function onSubmit(form, handler) {
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      handler();
    });
  }

  buildDeviceRows();

  onSubmit($("speed-form"), async () => {
    const input = $("set-speed");
    if (input.value === "") return;
    const reply = await runShowing(`clock speed ${input.value}`, $("device-error"));
    if (reply.ok) input.value = "";
  });

  onSubmit($("step-form"), () => {
    if ($("step-ms").value !== "") runShowing(`clock step ${$("step-ms").value}`, $("device-error"));
  });

  $("clock-toggle").addEventListener("click", () => {
    const paused = state && state.clock && state.clock.paused;
    runShowing(paused ? "clock resume" : "clock pause", $("device-error"));
  });

  $("unplug").addEventListener("click", () => runShowing("cable unplug", $("device-error")));
  $("plug").addEventListener("click", () => runShowing("cable plug", $("device-error")));

  onSubmit($("fault-form"), async () => {
    const text = $("fault-text").value.trim();
    if (!text) return;
    const reply = await runShowing(`fault add ${text}`, $("fault-error"));
    if (reply.ok) $("fault-text").value = "";
  });
  $("fault-clear").addEventListener("click", () => runShowing("fault clear", $("fault-error")));

  onSubmit($("command-form"), async () => {
    const line = $("command-text").value;
    const reply = await run(line);
    const out = $("command-reply");
    out.textContent = `> ${line}\n${reply.text}`;
    out.classList.toggle("failed", !reply.ok);
  });

  $("traffic-pause").addEventListener("click", () => {
    traffic.paused = !traffic.paused;
    $("traffic-pause").textContent = traffic.paused ? "Resume" : "Pause";
    $("traffic-pause").setAttribute("aria-pressed", String(traffic.paused));
    if (traffic.paused) {
      showCounts();
    } else {
      schedule();
    }
  });
  $("traffic-clear").addEventListener("click", () => {
    traffic.lines = [];
    traffic.queue = [];
    traffic.skipped = 0;
    $("traffic-table").tBodies[0].replaceChildren();
    showCounts();
  });
  $("filter-type").addEventListener("change", rebuildTraffic);
  $("filter-peer").addEventListener("input", rebuildTraffic);

  showCounts();
  refreshState();
  follow();
})();
