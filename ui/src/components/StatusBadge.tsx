const BADGES: Record<string, { className: string; text?: string }> = {
  indexed: { className: "badge badge-indexed" },
  processing: { className: "badge badge-processing", text: "Processing" },
  pending: { className: "badge", text: "Pending" },
  error: { className: "badge badge-error", text: "Error" },
};

export function StatusBadge({ status, indexedLabel = "Indexed" }: { status: string; indexedLabel?: string }) {
  const badge = Object.prototype.hasOwnProperty.call(BADGES, status) ? BADGES[status] : undefined;
  if (!badge) return <span />;
  return <span className={badge.className}>{badge.text ?? indexedLabel}</span>;
}
