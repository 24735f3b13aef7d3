import("./lazy.js");
console.log("app");
