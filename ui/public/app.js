// Varelon's page: the reference client of the plug-in's message protocol.
//
// The plug-in calls receiveMessageFromJuce({eventType, data}) for every event; the page posts
// {eventType, data} objects to the "juce" script-message handler. The page keeps its own copy of
// the state tree by applying, in order, the change records that "valueTreeStateChange" carries.
"use strict";

(function () {
  const CLIENT = "Plugin::";
  const TREE_ID = "PARAMETERS";

  const CONTROLS = [
    { id: "p1", label: "P1", min: 0, max: 1, step: 0.01 },
    { id: "p2", label: "P2", min: 0, max: 1, step: 0.01 },
    { id: "p3", label: "P3", min: 0, max: 1, step: 0.01 },
    { id: "p4", label: "P4", min: 0, max: 1, step: 0.01 },
  ];
  const GAINS = [
    { id: "input_gain", label: "Input", min: -30, max: 30, step: 0.01, unit: "dB" },
    { id: "output_gain", label: "Output", min: -30, max: 30, step: 0.01, unit: "dB" },
    { id: "wet_gain", label: "Wet", min: 0, max: 1, step: 0.01 },
    { id: "dry_gain", label: "Dry", min: 0, max: 1, step: 0.01 },
  ];

  // ---------------------------------------------------------------------------------------------
  // Change records: the byte format of the plug-in framework's value-tree synchroniser.

  const ChangeType = { propertyChanged: 1, fullSync: 2, childAdded: 3, childRemoved: 4, childMoved: 5, propertyRemoved: 6 };
  const utf8 = new TextDecoder("utf-8");

  class RecordReader {
    constructor(bytes) {
      this.bytes = bytes;
      this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      this.pos = 0;
    }

    take(count) {
      if (count < 0 || this.pos + count > this.bytes.length) throw new Error("record ends early");
      const start = this.pos;
      this.pos += count;
      return start;
    }

    byte() {
      return this.bytes[this.take(1)];
    }

    // A count byte (bit 7: negative) and that many little-endian magnitude bytes.
    int() {
      const head = this.byte();
      const count = head & 0x7f;
      if (count > 4) throw new Error("bad compressed integer");
      let value = 0;
      for (let i = 0; i < count; ++i) value += this.byte() * 2 ** (8 * i);
      return head & 0x80 ? -value : value;
    }

    // UTF-8 up to a zero byte.
    text() {
      const end = this.bytes.indexOf(0, this.pos);
      if (end < 0) throw new Error("unterminated text");
      const text = utf8.decode(this.bytes.subarray(this.pos, end));
      this.pos = end + 1;
      return text;
    }

    // A size, then a marker byte and the data; size 0 is void.
    value() {
      const size = this.int();
      if (size <= 0) return null;
      if (this.pos + size > this.bytes.length) throw new Error("record ends early");
      const end = this.pos + size;
      const marker = this.byte();
      let value;
      switch (marker) {
        case 1: value = this.view.getInt32(this.take(4), true); break;
        case 2: value = true; break;
        case 3: value = false; break;
        case 4: value = this.view.getFloat64(this.take(8), true); break;
        case 5: value = utf8.decode(this.bytes.subarray(this.pos, end - 1)); break;
        case 6: value = Number(this.view.getBigInt64(this.take(8), true)); break;
        case 7: {
          value = [];
          for (let count = this.int(); count > 0; --count) value.push(this.value());
          break;
        }
        case 8: value = this.bytes.slice(this.pos, end); break;
        case 9: value = undefined; break;
        default: throw new Error("unknown value marker " + marker);
      }
      this.pos = end;
      return value;
    }

    // Type, properties in order, children in order; an empty type is no tree.
    tree() {
      const type = this.text();
      if (type === "") return null;
      const node = { type, properties: new Map(), children: [] };
      for (let count = this.int(); count > 0; --count) {
        const name = this.text();
        node.properties.set(name, this.value());
      }
      for (let count = this.int(); count > 0; --count) {
        const child = this.tree();
        if (child === null) throw new Error("invalid child");
        node.children.push(child);
      }
      return node;
    }

    // Child indices from the root down to the tree that changed.
    location(root) {
      let node = root;
      for (let levels = this.int(); levels > 0; --levels) {
        const index = this.int();
        if (index < 0 || index >= node.children.length) throw new Error("record names a missing tree");
        node = node.children[index];
      }
      return node;
    }
  }

  function base64Bytes(text) {
    return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  }

  // Applies one record to the copy and returns the new root. Throws on a record that does not fit.
  function applyRecord(root, bytes) {
    const reader = new RecordReader(bytes);
    const type = reader.byte();
    if (type === ChangeType.fullSync) {
      const tree = reader.tree();
      if (tree === null) throw new Error("empty full sync");
      return tree;
    }
    if (root === null) return null; // nothing to change before the first full copy

    const node = reader.location(root);
    const children = node.children;
    switch (type) {
      case ChangeType.propertyChanged: {
        const name = reader.text();
        node.properties.set(name, reader.value());
        break;
      }
      case ChangeType.propertyRemoved:
        node.properties.delete(reader.text());
        break;
      case ChangeType.childAdded: {
        const index = reader.int();
        const child = reader.tree();
        if (child === null) throw new Error("invalid child");
        children.splice(index >= 0 && index <= children.length ? index : children.length, 0, child);
        break;
      }
      case ChangeType.childRemoved: {
        const index = reader.int();
        if (index < 0 || index >= children.length) throw new Error("no child at " + index);
        children.splice(index, 1);
        break;
      }
      case ChangeType.childMoved: {
        const from = reader.int();
        let to = reader.int();
        if (from < 0 || from >= children.length) throw new Error("no child at " + from);
        if (to < 0 || to >= children.length) to = children.length - 1;
        children.splice(to, 0, children.splice(from, 1)[0]);
        break;
      }
      default:
        throw new Error("unknown change type " + type);
    }
    return root;
  }

  // ---------------------------------------------------------------------------------------------
  // The page's state and its messages.

  let tree = null;
  let loading = false;
  let lastEventText = null;

  function send(eventName, data) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers || !handlers.juce) {
      console.warn("no plug-in to send", eventName, "to");
      return;
    }
    handlers.juce.postMessage({ eventType: CLIENT + eventName, data: data === undefined ? null : data });
  }

  // Asks for the metadata and a whole copy of the tree; the copy comes with the next batch.
  function resync() {
    send("init");
  }

  function applyChanges(data) {
    if (!data || data.treeId !== TREE_ID || !Array.isArray(data.changes)) return;
    try {
      for (const change of data.changes) tree = applyRecord(tree, base64Bytes(change));
    } catch (error) {
      console.warn("state copy out of step, asking for a full copy:", error.message);
      tree = null;
      resync();
    }
    render();
  }

  window.receiveMessageFromJuce = function (message) {
    if (!message || typeof message !== "object") return;
    // The web view may hand the last event over again when it is shown; applying a batch twice
    // would corrupt the copy, so a repeated batch is answered with a request for a full copy.
    const text = JSON.stringify(message);
    const repeated = text === lastEventText;
    lastEventText = text;

    switch (message.eventType) {
      case CLIENT + "parameterMetadata":
        applyMetadata(message.data);
        break;
      case "valueTreeStateChange":
        if (repeated) resync();
        else applyChanges(message.data);
        break;
      case "is_model_loading":
        loading = message.data === true;
        render();
        break;
    }
  };

  // ---------------------------------------------------------------------------------------------
  // The view.

  const sliders = new Map(); // id -> { input, output, spec }
  let draggedId = null;

  function childValue(id) {
    if (tree === null) return undefined;
    const child = tree.children.find((c) => c.properties.get("id") === id);
    return child ? child.properties.get("value") : undefined;
  }

  function formatValue(spec, value) {
    const digits = spec.unit ? 1 : 2;
    // Rounded first, and "+ 0" turns a rounded -0 into 0, so a slider at zero never shows "-0.0".
    const shown = (Math.round(value * 10 ** digits) / 10 ** digits + 0).toFixed(digits);
    return spec.unit ? shown + " " + spec.unit : shown;
  }

  function buildSliders(containerId, specs) {
    const container = document.getElementById(containerId);
    for (const spec of specs) {
      const label = document.createElement("label");
      const input = document.createElement("input");
      const output = document.createElement("output");
      input.type = "range";
      input.id = "slider-" + spec.id;
      input.min = spec.min;
      input.max = spec.max;
      input.step = spec.step;
      label.htmlFor = input.id;
      label.textContent = spec.label;
      output.htmlFor = input.id;

      input.addEventListener("pointerdown", () => (draggedId = spec.id));
      input.addEventListener("pointerup", () => (draggedId = null));
      input.addEventListener("input", () => {
        output.textContent = formatValue(spec, Number(input.value));
        send("setParameter", { id: spec.id, value: Number(input.value) });
      });

      container.append(label, input, output);
      sliders.set(spec.id, { input, output, spec });
    }
  }

  function applyMetadata(entries) {
    if (!Array.isArray(entries)) return;
    for (const entry of entries) {
      const slider = entry && sliders.get(entry.id);
      if (!slider || entry.type !== "float") continue;
      slider.input.min = entry.min;
      slider.input.max = entry.max;
      if (entry.step > 0) slider.input.step = entry.step;
    }
    render();
  }

  function render() {
    for (const [id, { input, output, spec }] of sliders) {
      const value = Number(childValue(id)); // restored values arrive as text
      if (!Number.isFinite(value)) continue;
      if (id !== draggedId) input.value = value;
      output.textContent = formatValue(spec, value);
    }

    const path = loadedModelPath();
    const name = path !== null ? path.split("/").pop() : "none";
    document.getElementById("current-model").textContent = name;
    document.getElementById("current-model").title = path !== null ? path : "";
    document.getElementById("loading").hidden = !loading;

    // Only when the loaded model changes: a choice the user has not loaded yet stays.
    if (path !== preselectedPath) preselectLoadedModel();
  }

  // The tree's model path, or null when no model has been chosen.
  function loadedModelPath() {
    const path = childValue("model_path");
    return typeof path === "string" && path !== "" && path !== "undefined" ? path : null;
  }

  // ---------------------------------------------------------------------------------------------
  // Choosing a model from the models folder.

  const modelList = document.getElementById("model-list");
  const modelMessage = document.getElementById("model-message");
  let preselectedPath = null;

  // Selects the list entry that names the loaded model: the folder lists names relative to itself,
  // the tree holds the absolute path.
  function preselectLoadedModel() {
    const path = loadedModelPath();
    preselectedPath = path;
    if (path === null) return;
    const loaded = Array.from(modelList.options)
      .map((option) => option.value)
      .filter((name) => path === name || path.endsWith("/" + name))
      .sort((a, b) => b.length - a.length)[0];
    if (loaded !== undefined) modelList.value = loaded;
  }

  async function listModels() {
    try {
      const response = await fetch("/api/fs/models?ext=.pt", { cache: "no-store" });
      if (!response.ok) throw new Error((await response.text()).trim());
      const names = await response.json();
      modelList.replaceChildren(...names.map((name) => new Option(name, name)));
      preselectLoadedModel();
      modelMessage.textContent = names.length ? "" : "No .pt files in the models folder.";
    } catch (error) {
      modelList.replaceChildren();
      modelMessage.textContent = "Could not list the models folder: " + error.message;
    }
  }

  async function chooseModel(name) {
    try {
      const response = await fetch("/api/fs/models/" + encodeURIComponent(name) + "/path", { cache: "no-store" });
      if (!response.ok) throw new Error((await response.text()).trim());
      send("model_path", { path: await response.text() });
      modelMessage.textContent = "";
    } catch (error) {
      modelMessage.textContent = "Could not choose " + name + ": " + error.message;
    }
  }

  document.getElementById("model-load").addEventListener("click", () => {
    if (modelList.value) chooseModel(modelList.value);
  });
  document.getElementById("model-refresh").addEventListener("click", listModels);

  // Read-only view of the page's state, for whoever hosts the web view (tests, debugging).
  window.varelonPage = {
    get tree() {
      const plain = (node) => ({
        type: node.type,
        properties: Object.fromEntries(node.properties),
        children: node.children.map(plain),
      });
      return tree === null ? null : plain(tree);
    },
    get loading() {
      return loading;
    },
  };

  buildSliders("controls", CONTROLS);
  buildSliders("gains", GAINS);
  render();
  listModels();
  resync();
})();
