// A share done, for long work the user waits on; below 4% a sliver stays drawn so that the bar reads as started.
export function ProgressBar({ percent, fillClassName }: { percent: number; fillClassName?: string }) {
  return (
    <div className="progress-track" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
      <div
        className={fillClassName ? `progress-fill ${fillClassName}` : "progress-fill"}
        style={{ width: `${Math.max(4, percent)}%` }}
      />
    </div>
  );
}
