<?php
// "/results.jsonl" and "/results.csv": every test the list's query finds,
// newest first, written out as it is read.
declare(strict_types=1);

namespace Results\Pages;

use Results\Database;
use Results\Export;
use Results\Html;
use Results\Query;
use Results\Request;
use Results\Response;
use Results\Settings;

function export(Request $request, Settings $settings): Response
{
    $csv = $request->params[0] === 'csv';
    $query = Query::fromRequest($request->query);
    [$pdo, $tests] = Database::run($settings, function ($pdo) use ($query) {
        $tests = $query->each($pdo);
        // The first test is read before anything is sent: a failure can still be a 503 or 500.
        $tests->current();
        return [$pdo, $tests];
    });
    $headers = array_merge(Html::securityHeaders(), [
        ['Content-Type', $csv ? 'text/csv; charset=utf-8' : 'application/jsonl; charset=utf-8'],
        ['Content-Disposition', 'attachment; filename="results.' . ($csv ? 'csv' : 'jsonl') . '"'],
        // Out as it is written, not gathered by nginx.
        ['X-Accel-Buffering', 'no'],
    ]);
    // From the stream's start on the answer is a 200 on its way: a later failure cuts it.
    return new Response(200, $headers, '', function ($out) use ($csv, $pdo, $tests): void {
        if ($csv) {
            Export::writeCsv($out, Export::CSV_COLUMNS);
        }
        sendNow();
        $count = 0;
        for (; $tests->valid(); $tests->next()) {
            $test = $tests->current();
            if ($csv) {
                Export::writeCsv($out, Export::csvRow($test, Query::intervalCount($pdo, $test['id'])));
            } else {
                Export::writeJson($out, $test, Query::intervals($pdo, $test['id']));
            }
            if (++$count % 50 === 0) {
                sendNow();
            }
        }
    });
}

// Hands what is written to the web server now, past PHP's own buffer.
function sendNow(): void
{
    if (ob_get_level() > 0) {
        ob_flush();
    }
    flush();
}
