import type { Dictionary } from "../../i18n/dictionary";

export type Placement = "top" | "bottom" | "right";
export interface TourStop { id: string; target: string; title: string; body: string; placement: Placement }

// The lab screen's marked elements, in the order the tour visits them.
const STOPS: Array<[keyof Dictionary["tour"] & string, Placement]> = [
  ["tile", "right"], ["class", "bottom"], ["chips", "bottom"], ["view", "bottom"], ["target", "top"], ["lock", "top"],
  ["message", "top"], ["website", "top"], ["files", "top"], ["internet", "top"], ["present", "top"], ["more", "top"],
  ["help", "right"],
];

export function tourStops(d: Dictionary): TourStop[] {
  return STOPS.map(([id, placement]) => {
    const text = d.tour[id] as { title: string; body: string };
    return { id, target: `[data-tour="${id}"]`, title: text.title, body: text.body, placement };
  });
}

// The stops whose target is on the page when the tour starts; the others are left out.
export function presentStops(stops: TourStop[], root: ParentNode = document): TourStop[] {
  return stops.filter((s) => root.querySelector(s.target) !== null);
}
