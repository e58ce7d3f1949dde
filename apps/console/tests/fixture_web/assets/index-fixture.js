// The fixture's entry script: loads the second script the way the web build
// does, then says so on the page.
window.fixtureBooted = import("./App-fixture.js").then((app) => {
  document.getElementById("status").textContent = app.greeting();
  return app.greeting();
});
