import type { ReactNode } from "react";

interface PageHeaderProps {
  title: string;
  description?: string;
  actions?: ReactNode;
  centered?: boolean;
}

export function PageHeader({ title, description, actions, centered = false }: PageHeaderProps) {
  return (
    <header className={centered ? "page-header centered" : "page-header"}>
      <div>
        <h1 className="headline-md">{title}</h1>
        {description ? <p className="body-md muted">{description}</p> : null}
      </div>
      {actions ? <div className="page-header-actions">{actions}</div> : null}
    </header>
  );
}
