export function greeting() {
  return "fixture app loaded";
}
