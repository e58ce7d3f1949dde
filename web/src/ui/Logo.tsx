// The product mark is the page's icon file, so the two never drift apart.
export function Logo({ size }: { size: number }) {
  return <img src="/favicon.svg" width={size} height={size} alt="" className="logo" draggable={false} />;
}
