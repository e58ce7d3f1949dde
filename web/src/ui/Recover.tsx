import { Component, type ReactNode } from "react";
import { Logo } from "./Logo";

// A view that throws (odd data from the hub) must not leave a blank window:
// show the product mark and try the view again with the next state.
export class Recover extends Component<{ version: unknown; children: ReactNode }, { failedAt: unknown }> {
  state = { failedAt: undefined as unknown };

  static getDerivedStateFromError(): Partial<{ failedAt: unknown }> {
    return { failedAt: null };
  }

  componentDidCatch(): void {
    console.warn("[page] a view failed");
    this.setState({ failedAt: this.props.version });
  }

  componentDidUpdate(): void {
    const { failedAt } = this.state;
    if (failedAt !== undefined && failedAt !== null && failedAt !== this.props.version) this.setState({ failedAt: undefined });
  }

  render(): ReactNode {
    if (this.state.failedAt !== undefined) {
      return (
        <main className="signin">
          <Logo size={48} />
        </main>
      );
    }
    return this.props.children;
  }
}
