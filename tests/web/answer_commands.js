// Fixed command answers for the page tests, set up inside the page under test.

// The `setup` of openPage for pages answered from a table: it runs in the page before the
// page's scripts (so it refers to nothing outside itself). `config.answers` and
// `config.errors` give each command a fixed answer or refusal. With `config.viewer`, also a
// gate on `send_input` (`window.__inputGate`; `holdInput` keeps calls pending until the
// test releases them) and a count of canvas draws (`window.__draws`).
export function answerCommands(config) {
  for (const [cmd, value] of Object.entries(config.answers)) {
    ovShell.__handlers[cmd] = () => value;
  }
  for (const [cmd, text] of Object.entries(config.errors ?? {})) {
    ovShell.__handlers[cmd] = () => {
      throw text;
    };
  }
  if (!config.viewer) return;
  const gate = { held: config.holdInput === true, inFlight: 0, maxInFlight: 0, waiting: [] };
  window.__inputGate = gate;
  ovShell.__handlers.send_input = () => {
    gate.inFlight += 1;
    gate.maxInFlight = Math.max(gate.maxInFlight, gate.inFlight);
    const done = () => {
      gate.inFlight -= 1;
      return null;
    };
    if (!gate.held) return Promise.resolve().then(done);
    return new Promise((resolve) => gate.waiting.push(() => resolve(done())));
  };
  window.__draws = 0;
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    window.__draws += 1;
    return drawImage.apply(this, args);
  };
}
