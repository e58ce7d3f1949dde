// The application's version, from the top CMakeLists.txt's project() through
// the build's `define` (vite.config.ts).
declare const __KIV_VERSION__: string;

export const APP_VERSION: string = __KIV_VERSION__;
