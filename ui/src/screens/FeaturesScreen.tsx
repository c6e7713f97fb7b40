import { FeatureList } from "../components/FeatureList";
import { PageHeader } from "../components/PageHeader";

export function FeaturesScreen() {
  return (
    <div className="screen narrow-screen">
      <PageHeader
        title="Features"
        description="The app starts small. Add only what you use. Each install stays on this computer."
      />
      <FeatureList />
    </div>
  );
}
