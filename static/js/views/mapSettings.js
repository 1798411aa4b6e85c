// The map settings view: game map names mapped to images and display names (over the
// built-in defaults), a 3D preview launcher, and the calibration editor that fits a
// map image to game coordinates from reference points, usually by laying a recorded
// safe-zone ring over the image. The pure rules are in mapSettings-model.js, the
// calibration editor in mapSettings-calibration.js and its canvas in
// mapSettings-canvas.js.
import { el, text } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';
import { showMap3DPreview } from '../map3d-loader.js';
import { defaultNote, imageChoices, mappingBody, normaliseMappings, sourceBadge } from './mapSettings-model.js';
import { addManualPoint, calib, chooseCalibrationMap, chooseReferenceMatch, preview, renderCalibrationMaps, saveCalibration, setImageTransform } from './mapSettings-calibration.js';
import { onPointerDown, onPointerLeave, onPointerMove, onPointerUp, onWheel, renderEditor, zoomBy } from './mapSettings-canvas.js';


const $ = (id) => document.getElementById(id);
export const notify = (message, kind) => D.showNotification(message, kind || 'info');
export const mapURL = (file) => '/maps/' + encodeURIComponent(file);
const VIEWER_FAILED = '3D表示を開始できませんでした。簡略マップデータとWebGL 2対応ブラウザをご確認ください。';

export const view = { entries: new Map(), images: [], names: [] };

// ---- the mapping form and table ---------------------------------------------------

function fillSelect(select, placeholder, values, labelOf) {
  const current = select.value;
  select.replaceChildren(el('option', { value: '', text: placeholder }),
    ...values.map((v) => el('option', { value: v, text: labelOf ? labelOf(v) : v })));
  if (values.includes(current)) select.value = current;
}

async function loadMappings() {
  try {
    const [mappings, images, names] = await Promise.all([
      requestJSON('/api/map-mappings'), requestJSON('/api/map-images'), requestJSON('/api/map-names')]);
    if (!mappings.ok || !images.ok || !names.ok) throw new Error('load');
    view.entries = new Map(normaliseMappings(mappings.data.mappings).map((e) => [e.name, e]));
    view.images = Array.isArray(images.data.images) ? images.data.images.map(String) : [];
    view.names = Array.isArray(names.data.map_names) ? names.data.map_names.map(String) : [];
  } catch (e) {
    notify('マップマッピングの読み込みに失敗しました', 'error');
    return;
  }
  fillSelect($('map-form-name'), 'マップ名を選択...', view.names);
  fillSelect($('map-form-image'), '画像を選択...', view.images);
  showFormPreview();
  renderTable();
  renderCalibrationMaps();
}

function showFormPreview() {
  const file = $('map-form-image').value;
  const img = $('map-form-preview');
  img.hidden = file === '';
  if (file !== '') img.src = mapURL(file);
}

function fillFormFrom(name) {
  const entry = view.entries.get(name);
  $('map-form-display').value = entry ? entry.display : '';
  const image = entry ? entry.image : '';
  const select = $('map-form-image');
  if (image !== '' && !Array.from(select.options).some((o) => o.value === image)) {
    select.appendChild(el('option', { value: image, text: image }));
  }
  select.value = image;
  showFormPreview();
}

async function saveMapping(name, display, image) {
  const body = mappingBody(name, display, image);
  if (!body) {
    notify('マップ名を選び、表示マップ名または画像ファイルを設定してください', 'error');
    return;
  }
  try {
    const r = await requestJSON('/api/map-mappings', 'POST', body);
    if (!r.ok) {
      notify('保存に失敗しました: ' + text(r.data.error || 'HTTP ' + r.status), 'error');
      return;
    }
    notify(body.game_map_name + (r.data.reset === true ? ' は既定値と同じため、自動設定に戻しました' : ' のマッピングを保存しました'), 'success');
  } catch (e) {
    notify('保存に失敗しました', 'error');
    return;
  }
  await loadMappings();
}

async function resetMapping(name) {
  if (!window.confirm('「' + name + '」の手動設定を消して既定値に戻しますか？（座標キャリブレーションは残ります）')) return;
  try {
    const r = await requestJSON('/api/map-mappings/' + encodeURIComponent(name) + '/reset', 'POST');
    if (!r.ok) {
      notify('既定値に戻せませんでした: ' + text(r.data.error || 'HTTP ' + r.status), 'error');
      return;
    }
    notify(name + ' を既定値に戻しました', 'success');
  } catch (e) {
    notify('既定値に戻せませんでした', 'error');
    return;
  }
  await loadMappings();
}

async function deleteMapping(name) {
  if (!window.confirm('「' + name + '」のマッピングを削除しますか？（座標キャリブレーションも削除されます）')) return;
  try {
    const r = await requestJSON('/api/map-mappings/' + encodeURIComponent(name), 'DELETE');
    if (!r.ok) throw new Error('delete');
    notify(name + ' のマッピングを削除しました', 'success');
  } catch (e) {
    notify('削除に失敗しました', 'error');
    return;
  }
  await loadMappings();
}

function tableRow(entry) {
  const display = el('input', { type: 'text', class: 'map-row-display', value: entry.display, placeholder: '表示名' });
  const image = el('select', { class: 'map-row-image' },
    imageChoices(entry.image, view.images).map((f) => el('option', { value: f, text: f === '' ? '画像なし' : f })));
  image.value = entry.image;
  const preview = el('td', { class: 'map-row-preview' });
  const showPreview = () => preview.replaceChildren(image.value === ''
    ? el('span', { text: '画像なし' })
    : el('img', { class: 'map-thumb', src: mapURL(image.value), alt: image.value }));
  image.addEventListener('change', showPreview);
  showPreview();
  const actions = [
    el('button', { type: 'button', class: 'primary map-row-save', text: '保存', onclick: () => saveMapping(entry.name, display.value, image.value) }),
    el('button', { type: 'button', class: 'map-row-form', text: 'フォーム', onclick: () => {
      $('map-form-name').value = entry.name;
      fillFormFrom(entry.name);
      $('map-form').scrollIntoView({ block: 'nearest' });
    } }),
  ];
  if (entry.hasDefault && entry.source === 'manual') {
    actions.push(el('button', { type: 'button', class: 'map-row-reset', text: '既定に戻す', onclick: () => resetMapping(entry.name) }));
  } else if (!entry.hasDefault) {
    actions.push(el('button', { type: 'button', class: 'danger map-row-delete', title: '削除', 'aria-label': '削除',
      onclick: () => deleteMapping(entry.name) }, [el('i', { class: 'fa-solid fa-trash' })]));
  }
  return el('tr', { dataset: { mapName: entry.name } }, [
    el('td', { class: 'map-row-name', text: entry.name }),
    el('td', { class: 'map-row-source' }, [
      el('span', { class: 'badge source-' + entry.source, text: sourceBadge(entry.source) }),
      entry.calibrated ? el('span', { class: 'badge calibrated', text: '座標補正済み' }) : null,
    ]),
    el('td', {}, [display, entry.hasDefault ? el('div', { class: 'map-default-note', text: defaultNote(entry) }) : null]),
    el('td', {}, [image]),
    preview,
    el('td', { class: 'map-row-actions' }, actions),
  ]);
}

function renderTable() {
  const entries = [...view.entries.values()];
  $('map-table-body').replaceChildren(...(entries.length
    ? entries.map(tableRow)
    : [el('tr', {}, [el('td', { colspan: '6', class: 'empty', text: 'マッピングが設定されていません' })])]));
}

function open3D(image, mapName) {
  Promise.resolve()
    .then(() => showMap3DPreview(image, mapName))
    .catch(() => notify(VIEWER_FAILED, 'error'));
}

D.registerView('mapSettings', {
  init() {
    $('map-reload').addEventListener('click', loadMappings);
    $('map-form-name').addEventListener('change', () => fillFormFrom($('map-form-name').value));
    $('map-form-image').addEventListener('change', showFormPreview);
    $('map-form').addEventListener('submit', (event) => {
      event.preventDefault();
      saveMapping($('map-form-name').value, $('map-form-display').value, $('map-form-image').value);
    });
    $('map-form-3d').addEventListener('click', () => {
      const image = $('map-form-image').value;
      if (image === '') {
        notify('画像ファイルを選択してください', 'error');
        return;
      }
      open3D(image, $('map-form-name').value);
    });
    $('map-3d-open').addEventListener('click', () => {
      const select = $('map-3d-image');
      open3D(select.value, select.options[select.selectedIndex].text);
    });
    $('calib-map').addEventListener('change', chooseCalibrationMap);
    $('calib-match').addEventListener('change', chooseReferenceMatch);
    $('calib-mode-ring').addEventListener('click', () => { calib.mode = 'ring'; renderEditor(); });
    $('calib-mode-image').addEventListener('click', () => { calib.mode = 'image'; renderEditor(); });
    $('calib-zoom-in').addEventListener('click', () => zoomBy(0.05));
    $('calib-zoom-out').addEventListener('click', () => zoomBy(-0.05));
    $('calib-zoom').addEventListener('input', (e) => zoomBy(Number(e.target.value) / 100 - calib.imgT.zoom));
    $('calib-view-reset').addEventListener('click', () => setImageTransform({ x: 0, y: 0, zoom: 1 }));
    $('calib-add').addEventListener('click', addManualPoint);
    $('calib-preview').addEventListener('click', preview);
    $('calib-save').addEventListener('click', saveCalibration);
    $('calib-clear').addEventListener('click', () => {
      calib.points = [];
      calib.transform = null;
      renderEditor();
    });
    const canvas = $('calib-canvas');
    canvas.addEventListener('pointerdown', onPointerDown);
    canvas.addEventListener('pointermove', onPointerMove);
    canvas.addEventListener('pointerup', onPointerUp);
    canvas.addEventListener('pointerleave', onPointerLeave);
    canvas.addEventListener('wheel', onWheel, { passive: false });
  },
  show: loadMappings,
});
