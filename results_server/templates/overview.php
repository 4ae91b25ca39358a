<?php
/**
 * @var Results\Query $query as asked @var Results\Query $range the days shown
 * @var list<array<string, mixed>> $days @var array<string, string> $charts SVG made by Chart
 * @var bool $servers whether test servers are configured (the verification's columns)
 */
use Results\Html;
?>
<p><a href="/results/<?= $e($query->queryString(1)) ?>">The tests</a></p>
<h1>Overview <?= $e($range->from) ?> to <?= $e($range->to) ?><?= $range->address !== '' ? ', ' . $e($range->address) : '' ?></h1>
<?= Html::render('filter', ['query' => $query, 'action' => '/results/overview', 'withVerified' => false]) ?>
<?php foreach ($charts as $title => $chart): ?>
<h2><?= $e($title) ?></h2>
<?= $chart ?>

<?php endforeach ?>
<h2>Per day</h2>
<table class="days"><thead><tr><th class="text">Day (UTC)</th><th>Tests</th><th>Median rate</th><th>10th percentile</th><th>Lost datagrams</th><?php if ($servers): ?><th>Verified tests</th><th>Unverified uploads</th><th>Streams never reported</th><th>Received ÷ sent, median</th><th>10th percentile</th><?php endif ?></tr></thead><tbody>
<?php foreach ($days as $d): ?>
<tr class="day"><td class="text"><?= $e($d['day']) ?></td><td class="tests"><?= $e($d['tests']) ?></td><td class="median" data-value="<?= $e($d['median']) ?>"><?= $e(Html::rate($d['median'])) ?></td><td class="p10" data-value="<?= $e($d['p10']) ?>"><?= $e(Html::rate($d['p10'])) ?></td><td class="lossy" data-lossy="<?= $e($d['lossy']) ?>" data-rated="<?= $e($d['rated']) ?>"><?= $d['rated'] > 0 ? $e(sprintf('%d of %d (%.1f %%)', $d['lossy'], $d['rated'], 100.0 * $d['lossy'] / $d['rated'])) : '' ?></td><?php if ($servers): ?><td class="verified"><?= $e($d['verified']) ?></td><td class="unverified"><?= $e($d['unverified']) ?></td><td class="unreported"><?= $e($d['unreported']) ?></td><td class="ratio-median" data-value="<?= $e($d['ratio_median']) ?>"><?= $d['ratio_median'] === null ? '' : $e(sprintf('%.1f %%', 100.0 * $d['ratio_median'])) ?></td><td class="ratio-p10" data-value="<?= $e($d['ratio_p10']) ?>"><?= $d['ratio_p10'] === null ? '' : $e(sprintf('%.1f %%', 100.0 * $d['ratio_p10'])) ?></td><?php endif ?></tr>
<?php endforeach ?>
</tbody></table>
