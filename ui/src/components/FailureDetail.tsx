// The raw words behind a failure (a package manager's lines, a program's output), folded under the plain
// sentence that says what happened.
export function FailureDetail({ detail }: { detail: string | null | undefined }) {
  if (!detail) return null;
  return (
    <details className="failure-detail">
      <summary className="font-label">Details</summary>
      <pre>{detail}</pre>
    </details>
  );
}
