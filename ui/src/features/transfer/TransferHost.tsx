// The main window's bundle dialogs, opened through the transfer store from the export menus, the
// library's bulk bar and the import routine.
import { BundleExportDialog } from "./BundleExportDialog";
import { BundleImportDialog } from "./BundleImportDialog";
import { transferDialogs, useTransferDialogs } from "./store";

export function TransferHost({ targetFolder, onImported }: { targetFolder: { id: string; name: string } | null; onImported(): void }) {
  const { exportJobs, importPath } = useTransferDialogs();
  return (
    <>
      <BundleExportDialog jobIds={exportJobs} onClose={transferDialogs.closeExport} />
      <BundleImportDialog
        path={importPath}
        targetFolder={targetFolder}
        onClose={transferDialogs.closeImport}
        onImported={onImported}
        onRunning={transferDialogs.setImportRunning}
      />
    </>
  );
}
